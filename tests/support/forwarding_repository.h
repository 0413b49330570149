// A repository test double that forwards every call to a real repository, each through one hook
// that a test overrides: to fail chosen calls without forwarding them, or to watch or time them.
//
//   class FullDisk : public ForwardingRepository {
//     using ForwardingRepository::ForwardingRepository;
//     base::Status Around(Access a, std::string_view, const std::function<void()>& call) override {
//       if (a == Access::kWrite) return base::Error("disk full");
//       call();
//       return {};
//     }
//   };
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/model/repository.h"

namespace tarnwick::testing {

// Each override wraps the same call on inner_ in a lambda and hands it to Forward together with
// its access kind and its name. Forward gives both to the virtual Around, which decides whether
// the lambda runs, and then turns the outcome into the return type of the method. A test therefore
// overrides Around alone. Calls that the inner repository makes on itself do not come back through
// the hook, so one call from outside is one pass through Around. A method added here needs the
// right access kind and its own name, because hooks choose by these two.
class ForwardingRepository : public model::Repository {
 public:
  // The kind follows the effect of the method, not its return type: the Update methods answer with
  // a record but count as kWrite, as do Flush and CommitBatch. The Get, List and Due methods,
  // RunningJobs, UnscheduledRenewals and CertificateSchedules are kRead.
  enum class Access { kRead, kWrite };

  // Shares ownership of the real repository, so a test can keep its own pointer and look at the
  // store behind the hook. The pointer must not be null, since every forwarded call goes through
  // it.
  explicit ForwardingRepository(std::shared_ptr<model::Repository> inner)
      : inner_(std::move(inner)) {}

  // The lambda captures the arguments by reference, here and in the other methods. That holds
  // because Forward runs it before returning; an Around that kept `call` for later would leave it
  // with dangling references.
  base::Status AppendEvent(const base::Context& c, const model::Event& e) override {
    return Forward<base::Status>(Access::kWrite, "AppendEvent",
                                 [&] { return inner_->AppendEvent(c, e); });
  }
  base::Status CreateCertificate(const base::Context& c, const model::Certificate& x) override {
    return Forward<base::Status>(Access::kWrite, "CreateCertificate",
                                 [&] { return inner_->CreateCertificate(c, x); });
  }
  base::Status CreateJob(const base::Context& c, const model::Job& x) override {
    return Forward<base::Status>(Access::kWrite, "CreateJob",
                                 [&] { return inner_->CreateJob(c, x); });
  }
  base::Status CreatePolicy(const base::Context& c, const model::EstatePolicy& x) override {
    return Forward<base::Status>(Access::kWrite, "CreatePolicy",
                                 [&] { return inner_->CreatePolicy(c, x); });
  }
  base::Status CreateSchedule(const base::Context& c, const model::Schedule& x) override {
    return Forward<base::Status>(Access::kWrite, "CreateSchedule",
                                 [&] { return inner_->CreateSchedule(c, x); });
  }
  // The owner and the id go on as views without a copy, so they need to stay valid only until the
  // method returns.
  base::Status DeletePolicy(const base::Context& c, std::string_view o,
                            std::string_view id) override {
    return Forward<base::Status>(Access::kWrite, "DeletePolicy",
                                 [&] { return inner_->DeletePolicy(c, o, id); });
  }
  // A hook that fails only kWrite still lets this through, so a scheduler under test can find due
  // work and then fail to record what it did with it.
  base::Result<std::vector<model::Job>> DueJobs(const base::Context& c, base::Time t,
                                                int l) override {
    return Forward<base::Result<std::vector<model::Job>>>(Access::kRead, "DueJobs",
                                                          [&] { return inner_->DueJobs(c, t, l); });
  }
  base::Result<std::vector<model::Schedule>> DueSchedules(const base::Context& c, base::Time t,
                                                          int l) override {
    return Forward<base::Result<std::vector<model::Schedule>>>(
        Access::kRead, "DueSchedules", [&] { return inner_->DueSchedules(c, t, l); });
  }
  base::Result<std::vector<model::Job>> RunningJobs(const base::Context& c) override {
    return Forward<base::Result<std::vector<model::Job>>>(Access::kRead, "RunningJobs",
                                                          [&] { return inner_->RunningJobs(c); });
  }
  base::Result<std::vector<model::Certificate>> UnscheduledRenewals(const base::Context& c,
                                                                    int l) override {
    return Forward<base::Result<std::vector<model::Certificate>>>(
        Access::kRead, "UnscheduledRenewals", [&] { return inner_->UnscheduledRenewals(c, l); });
  }
  // An error from the inner repository, such as one for an unknown id, is part of the forwarded
  // answer and reaches the caller unchanged. Around does not see it, because `call` returns
  // nothing.
  base::Result<model::Certificate> GetCertificate(const base::Context& c, std::string_view o,
                                                  std::string_view id) override {
    return Forward<base::Result<model::Certificate>>(
        Access::kRead, "GetCertificate", [&] { return inner_->GetCertificate(c, o, id); });
  }
  base::Result<model::Job> GetJob(const base::Context& c, std::string_view o,
                                  std::string_view id) override {
    return Forward<base::Result<model::Job>>(Access::kRead, "GetJob",
                                             [&] { return inner_->GetJob(c, o, id); });
  }
  base::Result<model::EstatePolicy> GetPolicy(const base::Context& c, std::string_view o,
                                              std::string_view id) override {
    return Forward<base::Result<model::EstatePolicy>>(Access::kRead, "GetPolicy",
                                                      [&] { return inner_->GetPolicy(c, o, id); });
  }
  base::Result<std::vector<model::Certificate>> ListCertificates(const base::Context& c,
                                                                 std::string_view o) override {
    return Forward<base::Result<std::vector<model::Certificate>>>(
        Access::kRead, "ListCertificates", [&] { return inner_->ListCertificates(c, o); });
  }
  base::Result<std::vector<model::Job>> ListJobs(const base::Context& c,
                                                 std::string_view o) override {
    return Forward<base::Result<std::vector<model::Job>>>(Access::kRead, "ListJobs",
                                                          [&] { return inner_->ListJobs(c, o); });
  }
  base::Result<std::vector<model::EstatePolicy>> ListPolicies(const base::Context& c,
                                                              std::string_view o) override {
    return Forward<base::Result<std::vector<model::EstatePolicy>>>(
        Access::kRead, "ListPolicies", [&] { return inner_->ListPolicies(c, o); });
  }
  base::Result<std::vector<model::Schedule>> ListSchedules(const base::Context& c,
                                                           std::string_view o) override {
    return Forward<base::Result<std::vector<model::Schedule>>>(
        Access::kRead, "ListSchedules", [&] { return inner_->ListSchedules(c, o); });
  }
  base::Result<std::vector<model::Schedule>> CertificateSchedules(
      const base::Context& c, std::string_view o, std::string_view certificate_id) override {
    return Forward<base::Result<std::vector<model::Schedule>>>(
        Access::kRead, "CertificateSchedules",
        [&] { return inner_->CertificateSchedules(c, o, certificate_id); });
  }

  // Creating and saving a record have separate names, so a hook can let "CreateCertificate" pass
  // and fail "SaveCertificate".
  base::Status SaveCertificate(const base::Context& c, const model::Certificate& x) override {
    return Forward<base::Status>(Access::kWrite, "SaveCertificate",
                                 [&] { return inner_->SaveCertificate(c, x); });
  }
  base::Status SaveJob(const base::Context& c, const model::Job& x) override {
    return Forward<base::Status>(Access::kWrite, "SaveJob", [&] { return inner_->SaveJob(c, x); });
  }
  base::Status SavePolicy(const base::Context& c, const model::EstatePolicy& x) override {
    return Forward<base::Status>(Access::kWrite, "SavePolicy",
                                 [&] { return inner_->SavePolicy(c, x); });
  }
  base::Status SaveSchedule(const base::Context& c, const model::Schedule& x) override {
    return Forward<base::Status>(Access::kWrite, "SaveSchedule",
                                 [&] { return inner_->SaveSchedule(c, x); });
  }
  // Reported under its own name, so a hook can fail or count the progress saves without touching
  // "SaveJob".
  base::Status SaveJobProgress(const base::Context& c, const model::Job& x) override {
    return Forward<base::Status>(Access::kWrite, "SaveJobProgress",
                                 [&] { return inner_->SaveJobProgress(c, x); });
  }
  // Counts as a write, so a hook that fails all writes fails the flush too.
  base::Status Flush(const base::Context& c) override {
    return Forward<base::Status>(Access::kWrite, "Flush", [&] { return inner_->Flush(c); });
  }
  // The batch is one pass through the hook however many records it holds, and the hook sees only
  // the name, not the contents. The inner repository gets the caller's own batch by reference;
  // when the hook refuses the call, the batch is left as it was.
  base::Status CommitBatch(const base::Context& c, model::WriteBatch& b) override {
    return Forward<base::Status>(Access::kWrite, "CommitBatch",
                                 [&] { return inner_->CommitBatch(c, b); });
  }
  // The change function is handed to the inner repository, so when the hook refuses the call, `f`
  // is not run. A hook that times the call also measures whatever time `f` takes inside it.
  base::Result<model::Certificate> UpdateCertificate(const base::Context& c, std::string_view o,
                                                     std::string_view id,
                                                     const Change<model::Certificate>& f) override {
    return Forward<base::Result<model::Certificate>>(Access::kWrite, "UpdateCertificate", [&] {
      return inner_->UpdateCertificate(c, o, id, f);
    });
  }
  base::Result<model::EstatePolicy> UpdatePolicy(const base::Context& c, std::string_view o,
                                                 std::string_view id,
                                                 const Change<model::EstatePolicy>& f) override {
    return Forward<base::Result<model::EstatePolicy>>(
        Access::kWrite, "UpdatePolicy", [&] { return inner_->UpdatePolicy(c, o, id, f); });
  }
  base::Result<model::Job> UpdateJob(const base::Context& c, std::string_view o,
                                     std::string_view id, const Change<model::Job>& f) override {
    return Forward<base::Result<model::Job>>(Access::kWrite, "UpdateJob",
                                             [&] { return inner_->UpdateJob(c, o, id, f); });
  }
  base::Result<model::Schedule> UpdateSchedule(const base::Context& c, std::string_view o,
                                               std::string_view id,
                                               const Change<model::Schedule>& f) override {
    return Forward<base::Result<model::Schedule>>(
        Access::kWrite, "UpdateSchedule", [&] { return inner_->UpdateSchedule(c, o, id, f); });
  }

 protected:
  // Every call passes through here with its kind and name; `call` forwards it. An error returned
  // without running `call` is answered in place of the real repository's answer.
  virtual base::Status Around(Access, std::string_view /*method*/,
                              const std::function<void()>& call) {
    // Success here means only that the hook raised no error of its own; a failure of the inner
    // repository travels in the answer that `call` stored.
    call();
    return {};
  }

 private:
  // R is named by the caller and is either a Status or a Result. There are three outcomes: an
  // error from Around wins, a missing answer becomes an error, and otherwise the inner
  // repository's answer is returned.
  template <class R, class F>
  R Forward(Access access, std::string_view method, F&& f) {
    // Empty until the call is forwarded, which tells "not run" apart from any answer, and spares R
    // a default constructor.
    std::optional<R> out;
    // If a hook runs `call` twice, the inner repository is called twice and the second answer
    // stands.
    base::Status st = Around(access, method, [&] { out.emplace(f()); });
    // This is tested before `out`, so a hook may run `call` and then return an error: the write
    // has happened, but the caller is told that it failed.
    if (!st) return std::move(st).error();
    // A hook that returns success without running `call` has no answer to give, so the caller gets
    // an error such as "SaveJob: not forwarded".
    if (!out) return base::Error(std::string(method) + ": not forwarded");
    return std::move(*out);
  }

  std::shared_ptr<model::Repository> inner_;
};

}  // namespace tarnwick::testing
