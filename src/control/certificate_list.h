// The certificate list as the console shows it, and the texts of it kept between lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/model/repository.h"

namespace tarnwick::control {

// The certificate list is made of texts kept between lists. Each certificate's text is made from
// the stored record with the list's adjustments (the connector's revocation answer, the default
// owner) and the verdicts of the organisation's estate policies, and made again only when the
// record, any estate policy or that revocation answer has changed. A certificate's text ends
// with its policy verdicts, which most certificates share with many others: those are kept once
// for all rows that end with the same ones, and the row keeps only what comes before them, which
// the estate policies do not touch: after a change of them only the verdicts are judged again. The
// rows made together keep their texts in a few large blocks rather than one allocation each. An
// answer is sent as these kept texts themselves, one after another, never copied into one
// buffer; and an organisation's last answer is sent again as it stands while its certificates,
// the estate policies and the connectors' revocation answers are those it was made from. One
// value serves every organisation and holds its own lock.
class CertificateList {
 public:
  struct Row {
    uint64_t revision = 0;
    uint64_t policies = 0;
    bool revocation = false;
    std::string_view text;  // "," and the record: the separator comes first
    std::string_view end;   // the verdicts that end the record, when shared; else empty
    // Hold the texts: the rows made together keep their texts in a few shared blocks, and a
    // row judged again keeps its text where it was made and its verdicts where they were.
    std::shared_ptr<const void> keep, keep_end;
  };
  // A connector that the certificates of an answer name, and what the answer took from it.
  struct Connector {
    std::string provider;
    bool configured = false;
    bool revocation = false;
  };
  struct Answer {
    uint64_t view = 0;  // the repository's revision of the certificates' list
    uint64_t policies = 0;
    // The certificates it was made from, in its order: which record each row was made from.
    std::shared_ptr<const std::vector<model::CertificateRef>> from;
    std::vector<Connector> connectors;
    std::vector<Row> rows;
    std::string tail;                      // from the end of the certificates to the end
    std::vector<std::string_view> pieces;  // the body: into the rows' texts and the tail
  };

  // What the connector configured under a provider name says: whether there is one, and whether
  // it can revoke. Asked once per provider and list.
  using AskConnector = std::function<std::pair<bool, bool>(std::string_view provider)>;

  // The list's answer for the organisation's certificates and estate policies in `view`:
  // {"certificates": [...], "groups": [...], "tags": [...], "metadata_keys": [...]}, as the JSON
  // writer writes such a record, with a closing newline, in `pieces`. Each certificate as the
  // list shows it: the revocation answer of its provider's connector, when one is configured, in
  // place of the stored one; the default owner when it has none; and the verdicts of the estate
  // policies that select it. A failure to make it on a helper thread (out of memory) is raised
  // on the calling thread.
  std::shared_ptr<const Answer> Make(const model::CertificateView& view,
                                     const std::string& organisation, const AskConnector& ask);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Answer>> answers_;  // by organisation
};

}  // namespace tarnwick::control
