#include "Accountant.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "Tracer.h"

namespace kvserver {

namespace {

const int64_t kMax = std::numeric_limits<int64_t>::max();

// Prices come from an administrator: a product past 64 bits is taken as
// "more than any balance" rather than wrapping round to a small number.
int64_t Times(int64_t a, int64_t b) {
  int64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}
int64_t Plus(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

Accountant::Accountant(Storage& storage, const Settings& settings)
    : storage_(storage), settings_(settings) {}

int64_t Accountant::Register(const Request& request, int64_t now) {
  int64_t id = storage_.RegisterWorkstation(request.host(), now);
  Kolvane::Tracer("Server").printQuietly("registered %s as %" PRId64, request.host().c_str(), id);
  return id;
}

std::string Accountant::Money(int64_t amount) {
  const char* sign = amount < 0 ? "-" : "";
  uint64_t magnitude = amount < 0 ? 0 - static_cast<uint64_t>(amount) : amount;
  return Format("%s%" PRIu64 ".%02" PRIu64, sign, magnitude / 100, magnitude % 100);
}

std::string Accountant::Fingerprint(const Request& request) {
  // FNV-1a, 64 bits, over the fields and a separator after each, so that
  // moving a byte from one field to the next changes the result.
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i + 1 < request.fields.size(); ++i) {
    for (unsigned char c : request.fields[i]) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0x09) * 1099511628211ull;
  }
  return Format("%016" PRIx64, hash);
}

std::string Accountant::Refusal(const Account& account, int64_t used, int64_t need, int64_t amount,
                                int64_t since) {
  if (account.quota >= 0) {
    if (Plus(used, need) > account.quota) {
      return Format("Impressão recusada: %" PRId64 " páginas excedem a sua cota (restam %" PRId64
                    " de %" PRId64 " neste período).",
                    need, used < account.quota ? account.quota - used : 0, account.quota);
    }
  }
  for (const auto& group : account.groups) {
    if (group.quota < 0) continue;
    int64_t used = storage_.GroupPagesUsed(group.name, since);
    if (Plus(used, need) > group.quota) {
      return Format(
          "Impressão recusada: %" PRId64 " páginas excedem a cota do grupo %s (restam %" PRId64
          " de %" PRId64 " neste período).",
          need, group.name.c_str(), used < group.quota ? group.quota - used : 0, group.quota);
    }
  }
  if (amount > 0 && account.balance < amount) {
    return "Impressão recusada: saldo insuficiente (custo " + Money(amount) + ", saldo " +
           Money(account.balance) + ").";
  }
  return "";
}

std::string Accountant::Accepted(const Account& account, int64_t used, int64_t amount) {
  std::string text;
  if (account.quota >= 0) {
    // An offline job may take the user past the quota: the count goes
    // below zero rather than pretending there is room.
    text = Format("Restam %" PRId64 " de %" PRId64 " páginas da sua cota neste período.",
                  account.quota - used, account.quota);
  }
  if (amount > 0) {
    if (!text.empty()) text += " ";
    text += "Saldo: " + Money(account.balance - amount) + ".";
  }
  return text;
}

bool Accountant::SameJob(const Charge& prior, bool offline) {
  // The same job again: the answer was lost, the hook retried, or another
  // agent sent it. Two exceptions. A refused live job that comes back
  // offline: the agent never saw the refusal and let it print. A deleted job
  // that comes back live: the print system restarted it, and it prints again.
  if (prior.status != kAccepted) return !offline;
  if (prior.withdrawn) return offline;
  return true;
}

Accountant::Answer Accountant::Job(const Request& request, int64_t now) {
  Charge charge;
  charge.fingerprint = Fingerprint(request);
  Charge prior;
  if (storage_.FindCharge(request.registration, request.jobId(), charge.fingerprint,
                          now - settings_.dedupWindow, prior) &&
      SameJob(prior, request.offline)) {
    Kolvane::Tracer("Server").printQuietly("job %s from %" PRId64 " seen before as %" PRId64,
                                           request.jobId().c_str(), request.registration, prior.id);
    return {prior.status, prior.id, prior.message};
  }
  const Account account = storage_.GetAccount(request.user());
  const PrinterPrice price = storage_.GetPrice(request.printer());
  const int64_t need = Times(request.pages, request.copies);
  const int64_t amount = Plus(Times(price.perPage, need), Times(price.perCopy, request.copies));
  const int64_t since = Period::Start(settings_.period, now);

  charge.workstation = request.registration;
  charge.printJobId = request.jobId();
  charge.user = request.user();
  charge.printer = request.printer();
  charge.host = request.host();
  charge.title = request.title();
  charge.pages = request.pages;
  charge.copies = request.copies;
  charge.offline = request.offline;
  charge.time = now;
  const int64_t used = account.quota >= 0 ? storage_.PagesUsed(account.user, since) : 0;
  // A replayed job has printed already: it is charged whatever it costs.
  std::string refusal = request.offline ? "" : Refusal(account, used, need, amount, since);
  if (refusal.empty()) {
    charge.charged = need;
    charge.amount = amount;
    charge.message = Accepted(account, Plus(used, need), amount);
  } else {
    charge.status = kRefused;
    charge.message = refusal;
  }
  // The answer is stored with the charge: a second arrival gets it as it was.
  charge.id = storage_.InsertCharge(charge);
  Kolvane::Tracer("Server").printQuietly(
      "job %s of %s on %s: %" PRId64 " pages, status %d, charge %" PRId64, request.jobId().c_str(),
      request.user().c_str(), request.printer().c_str(), need, charge.status, charge.id);
  return {charge.status, charge.id, charge.message};
}

bool Accountant::Delete(const Request& request) {
  bool found =
      storage_.WithdrawCharge(request.jobId(), request.user(), request.printer(), request.host());
  Kolvane::Tracer("Server").printQuietly(
      "deletion of job %s of %s on %s: %s", request.jobId().c_str(), request.user().c_str(),
      request.printer().c_str(), found ? "charge returned" : "no charge found");
  return found;
}

std::string Accountant::JobReply(const Answer& answer) {
  return Format("%d\t%" PRId64 "\t", answer.status, answer.id) + answer.message + "\n";
}

std::string Accountant::RegisterReply(int status, int64_t id) {
  return Format("%d\t%" PRId64 "\n", status, id);
}

}  // namespace kvserver
