#pragma once

#include <atomic>
#include <functional>

#include "Storage.h"

// A store that passes every call to a real one, and fails on demand: while
// `failing` is set, Commit throws StorageError (after the real engine has
// rolled the transaction back), as a full disk or a lost database would.
// `onBegin` and `onCommit`, when set, run on the store's thread at the start
// of Begin and Commit: a test's latch at the point of interest.
// Threads as Storage; `failing` may be set from any thread, the hooks only
// while the server is not running.
class FailingStorage : public kvserver::Storage {
 public:
  explicit FailingStorage(kvserver::Storage& real) : real_(real) {}
  std::atomic<bool> failing{false};
  std::atomic<int> commits{0};
  std::function<void()> onBegin, onCommit;

  int SchemaVersion() override { return real_.SchemaVersion(); }
  void Begin() override {
    if (onBegin) onBegin();
    real_.Begin();
  }
  void Commit() override {
    if (onCommit) onCommit();
    if (failing) {
      real_.Rollback();
      throw kvserver::StorageError("disk full (injected)");
    }
    real_.Commit();
    ++commits;
  }
  void Rollback() noexcept override { real_.Rollback(); }
  int64_t RegisterWorkstation(const std::string& host, int64_t now) override {
    return real_.RegisterWorkstation(host, now);
  }
  bool FindCharge(int64_t workstation, const std::string& printJobId,
                  const std::string& fingerprint, int64_t notBefore,
                  kvserver::Charge& found) override {
    return real_.FindCharge(workstation, printJobId, fingerprint, notBefore, found);
  }
  kvserver::Account GetAccount(const std::string& user) override { return real_.GetAccount(user); }
  int64_t PagesUsed(const std::string& user, int64_t since) override {
    return real_.PagesUsed(user, since);
  }
  int64_t GroupPagesUsed(const std::string& group, int64_t since) override {
    return real_.GroupPagesUsed(group, since);
  }
  kvserver::PrinterPrice GetPrice(const std::string& printer) override {
    return real_.GetPrice(printer);
  }
  int64_t InsertCharge(const kvserver::Charge& charge) override {
    return real_.InsertCharge(charge);
  }
  bool WithdrawCharge(const std::string& printJobId, const std::string& user,
                      const std::string& printer, const std::string& host) override {
    return real_.WithdrawCharge(printJobId, user, printer, host);
  }
  void SetUserQuota(const std::string& user, int64_t pages) override {
    real_.SetUserQuota(user, pages);
  }
  void SetGroupQuota(const std::string& group, int64_t pages) override {
    real_.SetGroupQuota(group, pages);
  }
  void SetMember(const std::string& user, const std::string& group, bool member) override {
    real_.SetMember(user, group, member);
  }
  void SetPrice(const kvserver::PrinterPrice& price) override { real_.SetPrice(price); }
  int64_t Credit(const std::string& user, int64_t amount) override {
    return real_.Credit(user, amount);
  }
  std::vector<kvserver::Account> Users() override { return real_.Users(); }
  std::vector<kvserver::GroupInfo> Groups() override { return real_.Groups(); }
  std::vector<kvserver::PrinterPrice> Prices() override { return real_.Prices(); }
  std::vector<kvserver::ReportRow> Report(kvserver::ReportBy by, int64_t from,
                                          int64_t to) override {
    return real_.Report(by, from, to);
  }
  std::vector<kvserver::Charge> Charges(int64_t from, int64_t to) override {
    return real_.Charges(from, to);
  }

 private:
  kvserver::Storage& real_;
};
