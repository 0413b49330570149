#pragma once

#include <string>
#include <vector>

#include "src/base/error.h"

namespace tarnwick::notify {

// What the rest of the server needs of the mail service: the control service, the background
// tasks and the handlers send through it. The notification service implements it.
class notificationSender {
 public:
  virtual ~notificationSender() = default;
  // Mails the configured recipients.
  virtual base::Status Send(const std::string& subject, const std::string& body) = 0;
  // Mails only when `key` was never recorded before, then records it.
  virtual base::Status SendOnce(const std::string& key, const std::string& subject,
                                const std::string& body) = 0;
  // Mails `recipients` instead of the configured recipients.
  virtual base::Status SendTo(const std::vector<std::string>& recipients,
                              const std::string& subject, const std::string& body) = 0;
};

}  // namespace tarnwick::notify
