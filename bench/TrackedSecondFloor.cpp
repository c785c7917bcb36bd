// The floor of a tracked second for the whole-process benchmark: a process that watches the
// desktop's raw input as the client does, wakes once a second and reads the X events queued
// meanwhile (bench/process-bench.sh). `vantrell_bench_tracked_second MB` first touches MB of
// heap in 4 KiB pages, so that the floor is as resident as the client: on some machines a
// wake-up costs more the more small pages a process has resident.
// `vantrell_bench_tracked_second MB FOLDER` also saves a row durably every 30 s from a thread
// of its own, as the client's spool writer saves the running record (one UPDATE of a WAL
// database with synchronous=FULL, in FOLDER/saving-floor.db): how often such a save makes a
// thread wait for the disk depends on the disk and what else writes to it, so the script
// measures it beside the client, on the same file system, in the same minute.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sqlite3.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

// MB of private, dirty, small pages that stay resident: no huge pages, and a value that no
// page deduplication can share.
void TouchHeap(size_t megabytes) {
  const size_t bytes = megabytes << 20;
  if (bytes == 0) return;
  void* heap = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (heap == MAP_FAILED) {
    std::perror("tracked-second-floor: mmap");
    std::exit(1);
  }
  madvise(heap, bytes, MADV_NOHUGEPAGE);
  auto* bytesOf = static_cast<unsigned char*>(heap);
  for (size_t i = 0; i < bytes; i += 4096) std::memcpy(bytesOf + i, &i, sizeof i);
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "tracked-second-floor: %s: %s\n", sql, error ? error : "?");
    std::exit(1);
  }
}

// The running record's save, every 30 s, with the spool's journal and sync settings.
void SaveEvery30Seconds(const std::string& folder) {
  sqlite3* db = nullptr;
  if (sqlite3_open((folder + "/saving-floor.db").c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "tracked-second-floor: cannot open a database in %s\n", folder.c_str());
    std::exit(1);
  }
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db,
       "CREATE TABLE IF NOT EXISTS running (id INTEGER PRIMARY KEY, project_id INTEGER, start "
       "INTEGER, tracked INTEGER, mouse INTEGER, keyboard INTEGER, overall INTEGER, account "
       "INTEGER, signin TEXT, server TEXT);"
       "INSERT OR REPLACE INTO running VALUES (1, 1, 0, 0, 0, 0, 0, 1, '', '')");
  sqlite3_stmt* update = nullptr;
  if (sqlite3_prepare_v2(db, "UPDATE running SET tracked = ?1, overall = ?1 WHERE id = 1", -1,
                         &update, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tracked-second-floor: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  for (int saves = 1;; ++saves) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    sqlite3_bind_int(update, 1, saves * 30);
    if (sqlite3_step(update) != SQLITE_DONE) {
      std::fprintf(stderr, "tracked-second-floor: save: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(update);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) TouchHeap(std::strtoul(argv[1], nullptr, 10));
  if (argc > 2) std::thread(SaveEvery30Seconds, std::string(argv[2])).detach();
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "tracked-second-floor: no display\n");
    return 1;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XFlush(display);
  unsigned long events = 0;
  for (;;) {
    sleep(1);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (XGetEventData(display, &event.xcookie)) XFreeEventData(display, &event.xcookie);
      ++events;
    }
  }
}
