#pragma once

#include <cstdint>
#include <string>

// The one error type of both programs. Every failure is reported by throwing
// a pointer to a heap Error; whoever catches the pointer owns it, reports its
// `message` once and deletes it. Never shared between threads.
//
// Two kinds: a system-call Error (type 1) names the failed call, the operation
// that made it and the error number, and composes a five-line Portuguese
// message from them; a message Error (type 2) carries a text given by the
// program.
class Error {
 public:
  // System-call Error: records errno of the failed call (construct it at once
  // after that call) and composes `message`. Every call site passes type 1.
  Error(int type, const char* function, const char* caller);
  // Message Error: `message` is `text` byte for byte, nothing appended.
  explicit Error(const char* text);
  // Virtual so that an ErrorAI deleted through an Error* is destroyed soundly.
  virtual ~Error();

  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  // Composes `message` from the fields (type 1 only; otherwise empties it).
  void Open();

  int type;
  std::string function;
  std::string caller;
  int64_t code;
  std::string codeText;
  std::string message;

 protected:
  // For ErrorAI: stores the fields without composing, so that the derived
  // constructor can call Open() once its own overrides are in place.
  Error(int type, const char* function, const char* caller, int64_t code);

  // Fills `code`: the calling thread's errno.
  virtual void OpenCode();
  // Fills `codeText` with the C library's text for `code`.
  virtual void OpenMsg();
};
