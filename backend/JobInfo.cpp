/*
 * Fetches three attributes of one job from the CUPS scheduler with a single IPP request. Query
 * connects, builds the request, sends it and copies what the answer holds; an absent attribute
 * leaves its field as it was, and the call still returns true. The connection and the answer
 * belong to unique_ptrs, so every return path frees them.
 */
#include "JobInfo.h"

#include <cups/cups.h>

#include <memory>

namespace {

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

// The scheduler answers at once when it is up; a hung one must not hold the
// job for ever.
const int kTimeoutMs = 30000;

}  // namespace

bool JobInfo::Query(int jobId, std::string& why) {
  std::unique_ptr<http_t, HttpCloser> http(httpConnect2(cupsServer(), ippPort(), nullptr,
                                                        AF_UNSPEC, cupsEncryption(), 1,
                                                        kTimeoutMs, nullptr));
  if (http == nullptr) {
    why = std::string("não foi possível conectar ao escalonador: ") + cupsLastErrorString();
    return false;
  }
  // The timeout given above covers connecting only; this one bounds the exchange that follows, in
  // seconds: 30000 / 1000.0 is 30.
  httpSetTimeout(http.get(), kTimeoutMs / 1000.0, nullptr, nullptr);

  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/jobs/%d", jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const kWanted[] = {"job-uuid", "job-originating-host-name",
                                        "job-impressions"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                sizeof kWanted / sizeof kWanted[0], nullptr, kWanted);
  // cupsDoRequest takes the request and frees it.
  std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(http.get(), request, "/"));
  // An answer can arrive and still carry an error status, so a non-null response is not enough;
  // statuses up to this one mean success.
  if (response == nullptr || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    why = std::string("o escalonador não informou os atributos do trabalho: ") +
          cupsLastErrorString();
    return false;
  }
  // The string belongs to the response, so it is copied into the member before the response is
  // freed.
  if (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-uuid", IPP_TAG_URI))
    uuid = ippGetString(a, 0, nullptr);
  if (ipp_attribute_t* a =
          ippFindAttribute(response.get(), "job-originating-host-name", IPP_TAG_NAME))
    originatingHost = ippGetString(a, 0, nullptr);
  // The tag is part of the search: an attribute sent as "no-value" is not found, and `impressions`
  // stays unchanged.
  if (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-impressions", IPP_TAG_INTEGER))
    impressions = ippGetInteger(a, 0);
  return true;
}
