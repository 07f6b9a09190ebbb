/*
 * Wraps a Storage and records how many charges each committed transaction inserted, passing every
 * call on with its arguments and result unchanged. Begin clears the running count, InsertCharge
 * raises it, and Commit appends it to the list, while Rollback discards it. Three inserts between
 * Begin and Commit thus add a 3, and the same three rolled back add nothing. The count and the
 * list have no lock, so the list may be read from another thread only once the thread using the
 * store has finished.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Storage.h"

// A store that hands every call to another and notes, per committed
// transaction, how many charges it inserted: the server's grouping of jobs
// into commits, which the floor then repeats straight into the engine.
// Used as the Storage it wraps: one thread at a time.
class CountingStorage : public kvserver::Storage {
 public:
  // Keeps a reference and does not own the store: `inner` must outlive this object.
  explicit CountingStorage(kvserver::Storage& inner) : inner(inner) {}

  // Charges per commit, in commit order (transactions with none left out).
  const std::vector<int>& Batches() const { return batches; }

  int SchemaVersion() override { return inner.SchemaVersion(); }
  void Begin() override {
    inner.Begin();
    inserted = 0;
  }
  // The count is noted only after the inner commit has returned. If that throws, no batch is
  // recorded, and the count is dropped by the Rollback or Begin that follows.
  void Commit() override {
    inner.Commit();
    if (inserted > 0) batches.push_back(inserted);
    inserted = 0;
  }
  void Rollback() noexcept override {
    inner.Rollback();
    inserted = 0;
  }
  int64_t RegisterWorkstation(const std::string& host, int64_t now) override {
    return inner.RegisterWorkstation(host, now);
  }
  bool FindCharge(int64_t workstation, const std::string& printJobId,
                  const std::string& fingerprint, int64_t notBefore,
                  kvserver::Charge& found) override {
    return inner.FindCharge(workstation, printJobId, fingerprint, notBefore, found);
  }
  kvserver::Account GetAccount(const std::string& user) override {
    return inner.GetAccount(user);
  }
  int64_t PagesUsed(const std::string& user, int64_t since) override {
    return inner.PagesUsed(user, since);
  }
  int64_t GroupPagesUsed(const std::string& group, int64_t since) override {
    return inner.GroupPagesUsed(group, since);
  }
  kvserver::PrinterPrice GetPrice(const std::string& printer) override {
    return inner.GetPrice(printer);
  }
  // Counts after the inner insert returns, so an insert that throws is not counted.
  int64_t InsertCharge(const kvserver::Charge& charge) override {
    const int64_t id = inner.InsertCharge(charge);
    ++inserted;
    return id;
  }
  // A withdrawal does not lower the count: batches hold the inserts made, not the charges left
  // standing.
  bool WithdrawCharge(const std::string& printJobId, const std::string& user,
                      const std::string& printer, const std::string& host) override {
    return inner.WithdrawCharge(printJobId, user, printer, host);
  }
  void SetUserQuota(const std::string& user, int64_t pages) override {
    inner.SetUserQuota(user, pages);
  }
  void SetGroupQuota(const std::string& group, int64_t pages) override {
    inner.SetGroupQuota(group, pages);
  }
  void SetMember(const std::string& user, const std::string& group, bool member) override {
    inner.SetMember(user, group, member);
  }
  void SetPrice(const kvserver::PrinterPrice& price) override { inner.SetPrice(price); }
  int64_t Credit(const std::string& user, int64_t amount) override {
    return inner.Credit(user, amount);
  }
  std::vector<kvserver::Account> Users() override { return inner.Users(); }
  std::vector<kvserver::GroupInfo> Groups() override { return inner.Groups(); }
  std::vector<kvserver::PrinterPrice> Prices() override { return inner.Prices(); }
  std::vector<kvserver::ReportRow> Report(kvserver::ReportBy by, int64_t from,
                                          int64_t to) override {
    return inner.Report(by, from, to);
  }
  std::vector<kvserver::Charge> Charges(int64_t from, int64_t to) override {
    return inner.Charges(from, to);
  }

 private:
  kvserver::Storage& inner;
  // Inserts since the last Begin, Commit or Rollback.
  int inserted = 0;
  // One entry per commit with at least one insert, so no entry is zero and the sum is the number
  // of charges committed.
  std::vector<int> batches;
};
