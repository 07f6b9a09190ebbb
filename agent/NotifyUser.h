#pragma once

// The time a desktop message may take at most, connection and sending
// together, in milliseconds.
constexpr int kNotifyLimitMs = 1000;

// Shows `message` to the person at the workstation: one connection to the
// desktop notifier on "localhost" port "7001" carrying the title
// "Status de impressão", the message and the icon "printer-error". Fire and
// forget, and bounded: after kNotifyLimitMs the message is given up (a
// connect or send failure with ETIMEDOUT). Failures are reported through
// Kolvane::Report (the events log) when the notifier goes missing, then only
// counted until a message reaches it again, which is reported once with the
// count of messages not shown; none is passed on. Any thread.
void notify_user(const char* message);
