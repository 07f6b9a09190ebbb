#pragma once

#include <cstdint>
#include <string>

#include "Storage.h"

// A charge as the server stores one, for the tests that fill a store by
// hand: workstation 1, host "ws1", one copy, fingerprint from the job id.
// A refused one (status other than 0) takes nothing.
inline kvserver::Charge TestCharge(const std::string& job, const std::string& user,
                                   const std::string& printer, int64_t pages, int64_t time,
                                   int64_t amount = 0, int status = 0) {
  kvserver::Charge charge;
  charge.workstation = 1;
  charge.printJobId = job;
  charge.fingerprint = "fp-" + job;
  charge.user = user;
  charge.printer = printer;
  charge.host = "ws1";
  charge.pages = pages;
  charge.charged = status == 0 ? pages : 0;
  charge.amount = status == 0 ? amount : 0;
  charge.status = status;
  charge.time = time;
  return charge;
}
