#pragma once

// Shows `message` to the person at the workstation: one connection to the
// desktop notifier on "localhost" port "7001" carrying the title
// "Status de impressão", the message and the icon "printer-error". Fire and
// forget: every failure is reported through Kolvane::Report (the events log)
// and none is passed on. Any thread.
void notify_user(const char* message);
