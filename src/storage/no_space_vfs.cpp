// The file-system layer that reports a write refused by a file-size limit or a quota as a
// full disk (see no_space_vfs.h). Each open file is our small header followed by the real
// file system's own file; every method hands the real file to the real method.
#include "storage/no_space_vfs.h"

#include <atomic>
#include <cerrno>

namespace parlova {

namespace {

// Ours, followed by the real file system's own file.
struct alignas(8) OurFile {
  // Must stay the first member: SQLite hands over a plain sqlite3_file*, which the methods here
  // cast to OurFile*. Only its pMethods is set by this layer.
  sqlite3_file base;
};

// The real file starts right behind our header, in the same block of memory. SQLite allocates that
// block from szOsFile, which the constructor sets to the size of both. The alignas(8) keeps
// sizeof(OurFile) a multiple of 8, so the real file starts on an 8-byte boundary whenever the
// block does.
sqlite3_file* real_file(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<OurFile*>(f) + 1); }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real_file(f)->pMethods; }

// A failed write whose reason was a file-size limit or a quota becomes a full disk. The
// reason is the file's own last error number where its file system keeps one (the default
// one does), else the thread's, read right after the call.
int as_full_disk(sqlite3_file* f, int rc, int err_after_call) {
  // The low byte of a result is its primary code. SQLITE_IOERR_WRITE, for instance, is 778, and
  // 778 & 0xff is 10, SQLITE_IOERR. Other failures, SQLITE_FULL among them, go back as they came.
  if ((rc & 0xff) != SQLITE_IOERR) return rc;
  int err = 0;
  // A file system that does not know this request answers something other than SQLITE_OK, and one
  // that recorded nothing leaves err at 0. In both cases the thread's error number decides.
  if (real_methods(f)->xFileControl(real_file(f), SQLITE_FCNTL_LAST_ERRNO, &err) != SQLITE_OK || err == 0) {
    err = err_after_call;
  }
  // Any other reason keeps rc whole, extended code included, so real I/O faults are still told
  // apart further up.
  return err == EFBIG || err == EDQUOT ? SQLITE_FULL : rc;
}

int file_close(sqlite3_file* f) { return real_methods(f)->xClose(real_file(f)); }
// The result goes back untouched, because SQLite depends on the exact code here: a read past the
// end of the file is SQLITE_IOERR_SHORT_READ, which it handles differently from a real read error.
int file_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return real_methods(f)->xRead(real_file(f), buf, n, at);
}
int file_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  const int rc = real_methods(f)->xWrite(real_file(f), buf, n, at);
  // errno is evaluated as an argument, before as_full_disk makes its own xFileControl call, which
  // could overwrite it. Put no other call between the real method and this line.
  return rc == SQLITE_OK ? rc : as_full_disk(f, rc, errno);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  const int rc = real_methods(f)->xTruncate(real_file(f), size);
  return rc == SQLITE_OK ? rc : as_full_disk(f, rc, errno);
}
// Some file systems, network ones above all, accept a write and report the quota only when the
// data is flushed, so a failed sync is translated as well.
int file_sync(sqlite3_file* f, int flags) {
  const int rc = real_methods(f)->xSync(real_file(f), flags);
  return rc == SQLITE_OK ? rc : as_full_disk(f, rc, errno);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f)->xFileSize(real_file(f), size); }
int file_lock(sqlite3_file* f, int level) { return real_methods(f)->xLock(real_file(f), level); }
int file_unlock(sqlite3_file* f, int level) { return real_methods(f)->xUnlock(real_file(f), level); }
int file_check_reserved(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(real_file(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) {
  // Every request reaches the real file and its answer is returned as is, including
  // SQLITE_NOTFOUND for one it does not know. Only a failed size hint is translated.
  const int rc = real_methods(f)->xFileControl(real_file(f), op, arg);
  // Growing the file ahead of its writes meets the same limit as the writes would.
  return op == SQLITE_FCNTL_SIZE_HINT && rc != SQLITE_OK ? as_full_disk(f, rc, errno) : rc;
}
int file_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(real_file(f)); }
int file_device_characteristics(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(real_file(f)); }
// Mapping shared memory can extend the file behind it, so it can meet the same limits as a write.
// Our method table claims version 3 for every file, so SQLite may call this on a real file whose
// table ends before the shared-memory methods. The iVersion test keeps us from reading a pointer
// that is not there.
int file_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  if (real_methods(f)->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  const int rc = real_methods(f)->xShmMap(real_file(f), page, size, extend, out);
  return rc == SQLITE_OK ? rc : as_full_disk(f, rc, errno);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (real_methods(f)->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return real_methods(f)->xShmLock(real_file(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
  if (real_methods(f)->iVersion >= 2) real_methods(f)->xShmBarrier(real_file(f));
}
int file_shm_unmap(sqlite3_file* f, int remove) {
  // With a version 1 file, file_shm_map has refused every mapping, so there is nothing to undo and
  // success is the right answer.
  if (real_methods(f)->iVersion < 2) return SQLITE_OK;
  return real_methods(f)->xShmUnmap(real_file(f), remove);
}
int file_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  if (real_methods(f)->iVersion < 3) {
    *out = nullptr;
    // A null page with SQLITE_OK tells SQLite that no memory map is available, and it reads the
    // page through xRead instead.
    return SQLITE_OK;
  }
  return real_methods(f)->xFetch(real_file(f), at, n, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  if (real_methods(f)->iVersion < 3) return SQLITE_OK;
  return real_methods(f)->xUnfetch(real_file(f), at, p);
}

// SQLite finds a file system by name, so each instance needs its own. The first in a process
// becomes "parlova-files-0", the next "parlova-files-1".
std::atomic<unsigned> next_instance{0};

}  // namespace

NoSpaceVfs::NoSpaceVfs() {
  real_ = sqlite3_vfs_find(nullptr);
  name_ = "parlova-files-" + std::to_string(next_instance.fetch_add(1));
  // The version tells SQLite which fields it may use. It is never above that of the real file
  // system, whose missing methods would otherwise be called, nor above 3, the last version filled
  // in below.
  vfs_.iVersion = real_->iVersion < 3 ? real_->iVersion : 3;
  vfs_.szOsFile = static_cast<int>(sizeof(OurFile)) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  // SQLite keeps this pointer rather than a copy, so name_ must not change while the layer is
  // registered.
  vfs_.zName = name_.c_str();
  // The way back from the bare sqlite3_vfs* of a callback to this object, used by open and
  // real_of.
  vfs_.pAppData = this;
  vfs_.xOpen = &NoSpaceVfs::open;
  // Each forwarder passes real_of(v) as the first argument too, not v: the real file system reads
  // its own fields, such as pAppData, from it.
  vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int sync) { return real_of(v)->xDelete(real_of(v), name, sync); };
  vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
    return real_of(v)->xAccess(real_of(v), name, flags, out);
  };
  vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
    return real_of(v)->xFullPathname(real_of(v), name, n, out);
  };
  vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real_of(v)->xDlOpen(real_of(v), name); };
  vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { real_of(v)->xDlError(real_of(v), n, out); };
  vfs_.xDlSym = [](sqlite3_vfs* v, void* lib, const char* symbol) { return real_of(v)->xDlSym(real_of(v), lib, symbol); };
  vfs_.xDlClose = [](sqlite3_vfs* v, void* lib) { real_of(v)->xDlClose(real_of(v), lib); };
  vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return real_of(v)->xRandomness(real_of(v), n, out); };
  vfs_.xSleep = [](sqlite3_vfs* v, int micros) { return real_of(v)->xSleep(real_of(v), micros); };
  vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real_of(v)->xCurrentTime(real_of(v), out); };
  vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return real_of(v)->xGetLastError(real_of(v), n, out); };
  if (vfs_.iVersion >= 2) {
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return real_of(v)->xCurrentTimeInt64(real_of(v), out);
    };
  }
  if (vfs_.iVersion >= 3) {
    vfs_.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
      return real_of(v)->xSetSystemCall(real_of(v), name, call);
    };
    vfs_.xGetSystemCall = [](sqlite3_vfs* v, const char* name) { return real_of(v)->xGetSystemCall(real_of(v), name); };
    vfs_.xNextSystemCall = [](sqlite3_vfs* v, const char* name) { return real_of(v)->xNextSystemCall(real_of(v), name); };
  }

  // Fixed at 3, since one table serves all files whatever their real version. The shared-memory
  // and fetch functions check the version of each file for themselves.
  methods_.iVersion = 3;
  methods_.xClose = file_close;
  methods_.xRead = file_read;
  methods_.xWrite = file_write;
  methods_.xTruncate = file_truncate;
  methods_.xSync = file_sync;
  methods_.xFileSize = file_size;
  methods_.xLock = file_lock;
  methods_.xUnlock = file_unlock;
  methods_.xCheckReservedLock = file_check_reserved;
  methods_.xFileControl = file_control;
  methods_.xSectorSize = file_sector_size;
  methods_.xDeviceCharacteristics = file_device_characteristics;
  methods_.xShmMap = file_shm_map;
  methods_.xShmLock = file_shm_lock;
  methods_.xShmBarrier = file_shm_barrier;
  methods_.xShmUnmap = file_shm_unmap;
  methods_.xFetch = file_fetch;
  methods_.xUnfetch = file_unfetch;
  // Comes last, because from here on SQLite can find and use the structure. The 0 leaves the
  // default as it was, so a later instance wraps the real file system and not this one.
  sqlite3_vfs_register(&vfs_, 0);
}

NoSpaceVfs::~NoSpaceVfs() { sqlite3_vfs_unregister(&vfs_); }

int NoSpaceVfs::open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* self = static_cast<NoSpaceVfs*>(vfs->pAppData);
  // Cleared first, so that SQLite sees an unopened file if the real open fails. What decides below
  // is whether the real file got its methods, not rc: a failed open that did set them still needs
  // its xClose.
  file->pMethods = nullptr;
  sqlite3_file* real = real_file(file);
  const int rc = self->real_->xOpen(self->real_, name, real, flags, out_flags);
  // A real file that never opened has no methods, and neither does ours: SQLite then calls
  // no xClose on it.
  if (real->pMethods) file->pMethods = &self->methods_;
  return rc;
}

}  // namespace parlova
