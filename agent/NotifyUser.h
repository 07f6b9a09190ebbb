#pragma once

#include <sys/types.h>

#include <string>

// The time a desktop message may take at most, connection and sending
// together, in milliseconds.
constexpr int kNotifyLimitMs = 1000;

// The user a job's message is for: the user named in the hook's request
// (fields ACC, job id, user, printer, pages, copies, host, title) as a uid of
// this machine, when the job was printed here. Returns false, with a trace
// line, for a job of another host (or one that names none) and for a user
// unknown here: such a job's messages are shown to nobody. Never throws.
bool JobRecipient(const std::string& request, const std::string& hostName, uid_t& uid);

// Shows `message` to user `recipient` at the workstation: one connection to
// the desktop notifier on "localhost" port "7001" carrying the title
// "Status de impressão", the message and the icon "printer-error". Whoever
// listens there receives it only when the notifier's end of the connection
// belongs to `recipient` or to root, asked of the kernel before anything is
// sent: the port is open to every local user, and a message names the
// job's user, printer and title. Any other listener (another user's
// notifier, or a stranger's) gets the connection closed without a byte and
// a trace line, not an error: on a shared workstation it is normal. Fire and
// forget, and bounded: after kNotifyLimitMs the message is given up (a
// connect or send failure with ETIMEDOUT). Failures are reported through
// Kolvane::Report (the events log) when the notifier goes missing, then only
// counted until a message reaches it again, which is reported once with the
// count of messages not shown; none is passed on. Any thread.
void notify_user(const char* message, uid_t recipient);
