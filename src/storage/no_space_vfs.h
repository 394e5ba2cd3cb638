#pragma once
// The database's files go through a thin layer over SQLite's own file system, for one reason:
// a write the system refuses for want of room that is not a full disk (a file-size limit,
// EFBIG; a quota, EDQUOT) reaches SQLite as a plain I/O error, while a full disk (ENOSPC)
// reaches it as SQLITE_FULL. The layer answers such a write with SQLITE_FULL too, so that
// every database path says "database or disk is full" for all three, however SQLite got there
// (after a failed autocommit write it no longer reports the system's error number).
// Everything else passes through unchanged.
#include <sqlite3.h>

#include <string>

namespace parlova {

class NoSpaceVfs {
 public:
  // Wraps the file system that is SQLite's default at this moment, and registers itself
  // under a name of its own (not as the default).
  NoSpaceVfs();
  // Unregisters. Every connection opened on it must be closed first.
  ~NoSpaceVfs();
  NoSpaceVfs(const NoSpaceVfs&) = delete;
  NoSpaceVfs& operator=(const NoSpaceVfs&) = delete;

  // The name to open a connection with (the zVfs of sqlite3_open_v2).
  const char* name() const { return name_.c_str(); }

 private:
  sqlite3_vfs* real_ = nullptr;
  std::string name_;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags);
  static sqlite3_vfs* real_of(sqlite3_vfs* vfs) { return static_cast<NoSpaceVfs*>(vfs->pAppData)->real_; }
};

}  // namespace parlova
