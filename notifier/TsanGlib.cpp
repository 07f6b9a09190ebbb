// Built into ThreadSanitizer builds only. GLib, GIO and libnotify are not
// instrumented, and GLib's own locks are futexes that ThreadSanitizer cannot
// see, so the memory GLib hands between the main thread and its D-Bus worker
// thread looks unsynchronised. Calls made from inside those libraries are
// ignored; the notifier's own code stays fully checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libnotify.so\n";
}
