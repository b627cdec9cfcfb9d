// Drive presentation on Windows: a WinFsp file system on a drive letter (a local drive, not
// a network drive) over the same FileLayer that FUSE serves on Linux. Built only in Windows
// builds, against the WinFsp developer files.
#include <windows.h>
#include <winfsp/winfsp.h>

#include <algorithm>
#include <string>

#include "engine/presenter.h"

namespace engine {
namespace {

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// many UTF-16 units. The length is passed explicitly, so no terminator is needed or counted. An
// empty input gives an empty string.
std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// With length -1 the API counts the terminating null as well, so one is taken off the size: "ab"
// measures 3 and gives a string of 2. A failed measurement (0) gives an empty string.
std::string narrow(PCWSTR w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// "\\dir\\file" as the file layer's "/dir/file".
std::string layerPath(PCWSTR name) {
  std::string p = narrow(name);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p.empty() ? "/" : p;
}

// Windows counts 100 ns ticks from 1601, and 11644473600 is the number of seconds from then to
// 1970. One second and 500 ns after the Unix epoch becomes 11644473601 * 10000000 + 5. Anything
// finer than 100 ns is cut off.
UINT64 fileTime(const timespec& t) {
  return (UINT64(t.tv_sec) + 11644473600ULL) * 10000000ULL + UINT64(t.tv_nsec / 100);
}

timespec fromFileTime(UINT64 ft) {
  UINT64 t = ft - 11644473600ULL * 10000000ULL;
  return timespec{time_t(t / 10000000ULL), long(t % 10000000ULL) * 100};
}

// Errnos not listed here, EIO for instance, reach Windows as a network error.
NTSTATUS status(int err) {
  switch (err) {
    case 0: return STATUS_SUCCESS;
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case ENOSPC: return STATUS_DISK_FULL;
    case ETIMEDOUT: return STATUS_IO_TIMEOUT;
    default: return STATUS_UNEXPECTED_NETWORK_ERROR;
  }
}

// Also takes SmbStatus, which is the same template with T = void, so calls that return no value
// share the mapping.
template <typename T>
NTSTATUS status(const SmbResult<T>& r) {
  return r ? STATUS_SUCCESS : status(r.error().err);
}

// Held inside WinFspMount and reached by the callbacks through UserContext, so it has to outlive
// the dispatcher.
struct Ctx {
  std::shared_ptr<FileLayer> layer;
  std::wstring label;
};

// State of one open file or directory. Create and OpenFile hand it to WinFsp as the context
// pointer, and Close deletes it. For a directory the handle stays 0 and must not be passed to the
// layer, hence the isDir checks in the callbacks.
struct Open {
  std::string path;
  bool isDir = false;
  uint64_t handle = 0;  // file layer handle for files
  PVOID dirBuffer = nullptr;
};

Ctx& ctx(FSP_FILE_SYSTEM* fs) { return *static_cast<Ctx*>(fs->UserContext); }

// Looks the path up afresh and is how the callbacks report a file's state after a change. Fields
// not set here stay zero.
NTSTATUS fill(FSP_FILE_SYSTEM* fs, const std::string& path, FSP_FSCTL_FILE_INFO* fi) {
  auto a = ctx(fs).layer->getattr(path);
  if (!a) return status(a);
  std::memset(fi, 0, sizeof *fi);
  fi->FileAttributes = a->isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  fi->FileSize = a->size;
  // Rounds up to whole 4096-byte units, matching the sector size given in start(): 0 stays 0, 1
  // gives 4096, 4097 gives 8192.
  fi->AllocationSize = (a->size + 4095) / 4096 * 4096;
  fi->CreationTime = fileTime(a->ctime);
  fi->LastAccessTime = fileTime(a->atime);
  fi->LastWriteTime = fi->ChangeTime = fileTime(a->mtime);
  return STATUS_SUCCESS;
}

NTSTATUS GetVolumeInfo(FSP_FILE_SYSTEM* fs, FSP_FSCTL_VOLUME_INFO* vi) {
  auto st = ctx(fs).layer->statfs();
  if (!st) return status(st);
  vi->TotalSize = UINT64(st->f_frsize) * st->f_blocks;
  vi->FreeSize = UINT64(st->f_frsize) * st->f_bavail;
  auto& l = ctx(fs).label;
  // The length is in bytes, not characters, and is capped at the 32 characters that VolumeLabel
  // can hold: a label of 40 characters is cut to 32, giving 64.
  vi->VolumeLabelLength = UINT16(std::min<size_t>(l.size(), 32) * sizeof(WCHAR));
  std::memcpy(vi->VolumeLabel, l.data(), vi->VolumeLabelLength);
  return STATUS_SUCCESS;
}

NTSTATUS GetSecurityByName(FSP_FILE_SYSTEM* fs, PWSTR name, PUINT32 attrs, PSECURITY_DESCRIPTOR, SIZE_T* size) {
  auto a = ctx(fs).layer->getattr(layerPath(name));
  if (!a) return status(a);
  if (attrs) *attrs = a->isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  // Size 0 tells WinFsp that there is no security descriptor, and the descriptor buffer is left
  // untouched. Either output pointer may be null when the caller does not want it.
  if (size) *size = 0;
  return STATUS_SUCCESS;
}

NTSTATUS Create(FSP_FILE_SYSTEM* fs, PWSTR name, UINT32 options, UINT32, UINT32, PSECURITY_DESCRIPTOR, UINT64,
                PVOID* context, FSP_FSCTL_FILE_INFO* fi) {
  auto o = std::make_unique<Open>();
  o->path = layerPath(name);
  if (options & FILE_DIRECTORY_FILE) {
    if (auto st = ctx(fs).layer->mkdir(o->path); !st) return status(st);
    o->isDir = true;
  } else {
    // O_EXCL makes an existing name fail instead of being opened; replacing the contents of a file
    // goes through Overwrite.
    auto h = ctx(fs).layer->create(o->path, O_RDWR | O_EXCL);
    if (!h) return status(h);
    o->handle = *h;
  }
  NTSTATUS s = fill(fs, o->path, fi);
  *context = o.release();
  return s;
}

NTSTATUS OpenFile(FSP_FILE_SYSTEM* fs, PWSTR name, UINT32, UINT32 access, PVOID* context, FSP_FSCTL_FILE_INFO* fi) {
  auto o = std::make_unique<Open>();
  o->path = layerPath(name);
  // This look-up both fills the reply and decides between file and directory, so a missing path
  // fails here before any handle is opened.
  if (NTSTATUS s = fill(fs, o->path, fi); s != STATUS_SUCCESS) return s;
  o->isDir = (fi->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!o->isDir) {
    // Appending counts as writing too. A write-only request still opens O_RDWR, as there are just
    // two modes here.
    bool write = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE)) != 0;
    auto h = ctx(fs).layer->open(o->path, write ? O_RDWR : O_RDONLY);
    if (!h) return status(h);
    o->handle = *h;
  }
  *context = o.release();
  return STATUS_SUCCESS;
}

// Empties the file by path, as SetFileSize does, while the layer handle in the context stays open.
NTSTATUS Overwrite(FSP_FILE_SYSTEM* fs, PVOID context, UINT32, BOOLEAN, UINT64, FSP_FSCTL_FILE_INFO* fi) {
  auto* o = static_cast<Open*>(context);
  if (auto st = ctx(fs).layer->truncate(o->path, 0); !st) return status(st);
  return fill(fs, o->path, fi);
}

// Runs when the last user handle goes, before Close, so a delete happens while the layer handle is
// still open. The callback returns nothing, so results are dropped; a refusal that the user should
// see has to come from CanDelete or Flush.
VOID Cleanup(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR, ULONG flags) {
  auto* o = static_cast<Open*>(context);
  if (!o->isDir) (void)ctx(fs).layer->flush(o->handle);
  if (flags & FspCleanupDelete) {
    if (o->isDir) {
      (void)ctx(fs).layer->rmdir(o->path);
    } else {
      (void)ctx(fs).layer->unlink(o->path);
    }
  }
}

VOID Close(FSP_FILE_SYSTEM* fs, PVOID context) {
  auto* o = static_cast<Open*>(context);
  if (!o->isDir) (void)ctx(fs).layer->release(o->handle);
  // Called for files as well, whose buffer pointer is still null because ReadDirectory never ran
  // on them.
  FspFileSystemDeleteDirectoryBuffer(&o->dirBuffer);
  delete o;
}

NTSTATUS Read(FSP_FILE_SYSTEM* fs, PVOID context, PVOID buf, UINT64 off, ULONG len, PULONG got) {
  auto* o = static_cast<Open*>(context);
  auto r = ctx(fs).layer->read(o->handle, off, std::span(static_cast<char*>(buf), len));
  if (!r) return status(r);
  // Windows expects an explicit end-of-file status where the layer just returns 0 bytes. A request
  // for 0 bytes is still a success.
  if (*r == 0 && len > 0) return STATUS_END_OF_FILE;
  *got = ULONG(*r);
  return STATUS_SUCCESS;
}

NTSTATUS Write(FSP_FILE_SYSTEM* fs, PVOID context, PVOID buf, UINT64 off, ULONG len, BOOLEAN toEnd, BOOLEAN,
               PULONG put, FSP_FSCTL_FILE_INFO* fi) {
  auto* o = static_cast<Open*>(context);
  // For an append the given offset is not a position, so the current size is looked up and used
  // instead.
  if (toEnd) {
    auto a = ctx(fs).layer->getattr(o->path);
    if (!a) return status(a);
    off = a->size;
  }
  auto r = ctx(fs).layer->write(o->handle, off, std::span(static_cast<const char*>(buf), len));
  if (!r) return status(r);
  *put = ULONG(*r);
  // The reply carries the new size and times, so this look-up has to follow the write.
  return fill(fs, o->path, fi);
}

NTSTATUS Flush(FSP_FILE_SYSTEM* fs, PVOID context, FSP_FSCTL_FILE_INFO* fi) {
  auto* o = static_cast<Open*>(context);
  // WinFsp passes a null context to flush the whole volume; there is no single handle to sync
  // then.
  if (o == nullptr) return STATUS_SUCCESS;
  if (!o->isDir)
    if (auto st = ctx(fs).layer->fsync(o->handle); !st) return status(st);
  return fill(fs, o->path, fi);
}

NTSTATUS GetFileInfo(FSP_FILE_SYSTEM* fs, PVOID context, FSP_FSCTL_FILE_INFO* fi) {
  return fill(fs, static_cast<Open*>(context)->path, fi);
}

NTSTATUS SetBasicInfo(FSP_FILE_SYSTEM* fs, PVOID context, UINT32, UINT64, UINT64 atime, UINT64 mtime, UINT64,
                      FSP_FSCTL_FILE_INFO* fi) {
  auto* o = static_cast<Open*>(context);
  // A time of 0 means "leave unchanged". UTIME_OMIT carries that to the layer, so setting just
  // mtime keeps atime. With both at 0 the layer is not asked to change anything.
  if (atime || mtime) {
    timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (atime) ts[0] = fromFileTime(atime);
    if (mtime) ts[1] = fromFileTime(mtime);
    if (auto st = ctx(fs).layer->utimens(o->path, ts); !st) return status(st);
  }
  return fill(fs, o->path, fi);
}

NTSTATUS SetFileSize(FSP_FILE_SYSTEM* fs, PVOID context, UINT64 size, BOOLEAN allocation, FSP_FSCTL_FILE_INFO* fi) {
  auto* o = static_cast<Open*>(context);
  // A request about the allocation leaves the file's length alone and just reports the current
  // state.
  if (!allocation)
    if (auto st = ctx(fs).layer->truncate(o->path, size); !st) return status(st);
  return fill(fs, o->path, fi);
}

// Asked before a delete is accepted. Cleanup drops the result of rmdir, so a directory that is not
// empty has to be refused here. The layer's listing must not hold "." or "..", or no directory
// would count as empty.
NTSTATUS CanDelete(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR) {
  auto* o = static_cast<Open*>(context);
  if (!o->isDir) return STATUS_SUCCESS;
  auto r = ctx(fs).layer->readdir(o->path);
  if (!r) return status(r);
  return r->empty() ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY;
}

NTSTATUS Rename(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR from, PWSTR to, BOOLEAN replace) {
  auto st = ctx(fs).layer->rename(layerPath(from), layerPath(to), !replace);
  // Later callbacks work by path (fill, truncate, the delete in Cleanup), so the context must
  // follow the file. After a failed rename the old path still holds.
  if (st) static_cast<Open*>(context)->path = layerPath(to);
  return status(st);
}

NTSTATUS ReadDirectory(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR pattern, PWSTR marker, PVOID buf, ULONG len,
                       PULONG got) {
  auto* o = static_cast<Open*>(context);
  NTSTATUS result = STATUS_SUCCESS;
  // A null marker means that the listing starts anew, so the buffer is reset and filled from the
  // layer. Later calls with a marker find it filled, skip this block and continue from the same
  // snapshot.
  if (FspFileSystemAcquireDirectoryBuffer(&o->dirBuffer, marker == nullptr, &result)) {
    auto r = ctx(fs).layer->readdir(o->path);
    if (r) {
      for (auto& e : *r) {
        std::wstring n = wide(e.name);
        // A directory entry is a fixed header followed directly by the name without a terminator;
        // the string serves as raw bytes. A name of 5 UTF-16 units adds 10 bytes.
        std::string buffer(sizeof(FSP_FSCTL_DIR_INFO) + n.size() * sizeof(WCHAR), '\0');
        auto* di = reinterpret_cast<FSP_FSCTL_DIR_INFO*>(buffer.data());
        // WinFsp derives the name's length from Size, so it must cover header and name exactly.
        di->Size = UINT16(buffer.size());
        di->FileInfo.FileAttributes = e.attr.isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        di->FileInfo.FileSize = e.attr.size;
        di->FileInfo.LastWriteTime = di->FileInfo.ChangeTime = fileTime(e.attr.mtime);
        di->FileInfo.CreationTime = fileTime(e.attr.ctime);
        di->FileInfo.LastAccessTime = fileTime(e.attr.atime);
        std::memcpy(di->FileNameBuf, n.data(), n.size() * sizeof(WCHAR));
        if (!FspFileSystemFillDirectoryBuffer(&o->dirBuffer, di, &result)) break;
      }
    } else {
      result = status(r);
    }
    // Has to follow each successful acquire, also after a failed listing or fill: it ends the
    // exclusive hold and makes the entries ready for reading.
    FspFileSystemReleaseDirectoryBuffer(&o->dirBuffer);
  }
  if (!NT_SUCCESS(result)) return result;
  // Copies the entries that come after the marker, as many as fit into len.
  FspFileSystemReadDirectoryBuffer(&o->dirBuffer, marker, buf, len, got);
  return STATUS_SUCCESS;
}

// Operations not set here stay null, which WinFsp treats as not supported.
FSP_FILE_SYSTEM_INTERFACE makeInterface() {
  FSP_FILE_SYSTEM_INTERFACE i{};
  i.GetVolumeInfo = GetVolumeInfo;
  i.GetSecurityByName = GetSecurityByName;
  i.Create = Create;
  i.Open = OpenFile;
  i.Overwrite = Overwrite;
  i.Cleanup = Cleanup;
  i.Close = Close;
  i.Read = Read;
  i.Write = Write;
  i.Flush = Flush;
  i.GetFileInfo = GetFileInfo;
  i.SetBasicInfo = SetBasicInfo;
  i.SetFileSize = SetFileSize;
  i.CanDelete = CanDelete;
  i.Rename = Rename;
  i.ReadDirectory = ReadDirectory;
  return i;
}

class WinFspMount : public Presentation {
 public:
  ~WinFspMount() override { stop(); }

  static core::Result<std::unique_ptr<Presentation>> start(std::shared_ptr<FileLayer> layer,
                                                           const PresentOptions& opts) {
    // Loads the WinFsp DLL, so it must come before any other Fsp call.
    if (!NT_SUCCESS(FspLoad(nullptr))) return core::fail("WinFsp is not installed");
    // The constructor is private, which rules out make_unique. From here on an early return
    // destroys m, and its destructor undoes whatever was set up.
    auto m = std::unique_ptr<WinFspMount>(new WinFspMount());
    m->ctx_.layer = std::move(layer);
    m->ctx_.label = wide(opts.volumeLabel);
    FSP_FSCTL_VOLUME_PARAMS vp{};
    vp.SectorSize = 4096;
    vp.SectorsPerAllocationUnit = 1;
    vp.VolumeSerialNumber = GetTickCount();
    // How many milliseconds Windows may cache file information before asking again.
    vp.FileInfoTimeout = UINT32(std::chrono::duration_cast<std::chrono::milliseconds>(opts.attrTimeout).count());
    vp.CaseSensitiveSearch = 0;
    vp.CasePreservedNames = 1;
    vp.UnicodeOnDisk = 1;
    // Cleanup is then sent just for files that were changed or deleted, so releasing the handle
    // belongs in Close.
    vp.PostCleanupWhenModifiedOnly = 1;
    wcscpy_s(vp.FileSystemName, L"Brackenlow");
    // WinFsp keeps the pointer to this table instead of copying it, so it must live as long as any
    // mount.
    static const FSP_FILE_SYSTEM_INTERFACE iface = makeInterface();
    if (!NT_SUCCESS(FspFileSystemCreate(const_cast<PWSTR>(L"" FSP_FSCTL_DISK_DEVICE_NAME), &vp, &iface, &m->fs_)))
      return core::fail("the drive could not be set up (WinFsp)");
    // Must be set before the dispatcher starts, as callbacks read it at once. The address stays
    // valid when m is moved out, since the object itself does not move.
    m->fs_->UserContext = &m->ctx_;
    std::wstring point = wide(opts.mountPoint);
    if (!NT_SUCCESS(FspFileSystemSetMountPoint(m->fs_, point.data())))
      return core::fail(opts.mountPoint + " is already in use");
    // A thread count of 0 lets WinFsp choose. Callbacks may run on several threads at once from
    // here on.
    if (!NT_SUCCESS(FspFileSystemStartDispatcher(m->fs_, 0)))
      return core::fail("the drive could not be started (WinFsp)");
    return std::unique_ptr<Presentation>(std::move(m));
  }

  void stop() override {
    if (fs_ == nullptr) return;
    // Stopping first ensures that no callback is still running when the file system is deleted.
    // Clearing fs_ makes a second call, such as the destructor's after an explicit stop, do
    // nothing.
    FspFileSystemStopDispatcher(fs_);
    FspFileSystemDelete(fs_);
    fs_ = nullptr;
  }

 private:
  WinFspMount() = default;
  Ctx ctx_;
  FSP_FILE_SYSTEM* fs_ = nullptr;
};

}  // namespace

core::Result<std::string> chooseMountPoint(const std::string& requested, const std::string&,
                                           const std::function<bool(const std::string&)>& inUse) {
  // One bit per letter, with A as bit 0: X is bit 23.
  DWORD used = GetLogicalDrives();
  if (!requested.empty()) {
    // Exactly two characters with an upper-case letter: "X:" passes, "x:" and "X:\" do not. The
    // bit shift below relies on this range.
    if (requested.size() != 2 || requested[1] != ':' || !std::isupper(uint8_t(requested[0])))
      return core::fail("the mount point must be a drive letter such as X:: " + requested);
    if (inUse(requested) || (used & (1u << (requested[0] - 'A')))) return core::fail(requested + " is already in use");
    return requested;
  }
  // Searches from Z down to D, so A, B and C are never picked automatically, though they can be
  // requested.
  for (char c = 'Z'; c >= 'D'; --c) {
    std::string p = std::string(1, c) + ":";
    if (!(used & (1u << (c - 'A'))) && !inUse(p)) return p;
  }
  return core::fail("no free drive letter");
}

core::Result<std::unique_ptr<Presentation>> present(std::shared_ptr<FileLayer> layer, const PresentOptions& opts) {
  return WinFspMount::start(std::move(layer), opts);
}

}  // namespace engine
