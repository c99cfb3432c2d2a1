// Plain POSIX access to the settings file, by name relative to the working
// directory. No toolkit is involved, so the logic and its tests link it as is.
//
// Every open takes an exclusive advisory lock (flock) on the file without
// waiting: while one keyer holds the file, another keyer's open of the same
// file fails as "held open by another process". A lock is held only inside
// one call; nothing stays open between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

// Opens `name` for reading under the exclusive lock and releases it at once:
// true when it could be opened (it exists, is readable and nobody holds it).
bool CanOpenForReading(const char* name);

// The whole content of `name`, read under the exclusive lock; nothing when it
// is missing, unreadable, not a regular file or held by another process.
std::optional<std::string> ReadWholeFile(const char* name);

// Adds `bytes` at the end of `name` under the exclusive lock; what was there
// stays in front. A missing file is made as ReplaceFile makes it, whole or
// not at all. False when the file could not be opened or not all bytes were
// written; the file is then cut back to what it held before.
bool AppendToFile(const char* name, std::string_view bytes);

// Makes `bytes` the whole content of `name`, atomically: they are written to
// a new temporary file beside it (beside the link's target when `name` is a
// symbolic link), flushed to disk, given a unique name ("<name>.tmp-...")
// and renamed over it, so the file holds either its old
// content or the new one, whole, at every moment. The old file must be one its
// user could open for writing; its permission bits carry over. The lock on the
// old file is held from before the temporary file is made until after the
// rename. Where the directory lets no new file be made or renamed there, the
// old file is rewritten in place instead, in the order of InPlaceSteps, so
// that with `keep_old` a kill at any moment leaves the old meaning or the
// new content. False, with the old file untouched and the temporary file
// removed, on any failure of the atomic path. Temporary files of that name
// pattern that a killed keyer left beside the file are removed first.
//
// `keep_old`, given the old file's bytes, returns lines that, read after
// anything, give the file the old content's meaning; none (or an empty
// result) leaves an in-place rewrite unguarded: written from the start, then
// cut to length.
using KeepOldMeaning = std::function<std::string(std::string_view old_bytes)>;
bool ReplaceFile(const char* name, std::string_view bytes, const KeepOldMeaning& keep_old = {});

// One write of an in-place rewrite: `bytes` at offset `at`, or, when `cut`,
// the file cut to the length `at`.
struct InPlaceStep {
  std::int64_t at = 0;
  std::string bytes;
  bool cut = false;
};

// The writes that turn a file holding `old` into one holding `bytes`, given
// the lines `keep` (see KeepOldMeaning; may be empty), with the file's pages
// `page` bytes long. With `keep`, the file keeps the old meaning until the
// last step, a cut, which leaves `bytes` alone:
//   1. a line end after the old content where its last line has none;
//   2. the file lengthened with spaces, far enough that `bytes` written from
//      the start stay in front of it;
//   3. a line end and `keep` written over the end of those spaces, page by
//      page from the last: a page is written whole or not at all, so what is
//      there is always the end of `keep`, in whole lines, behind a line that
//      starts with a space and matches nothing;
//   4. `bytes` written from the start; `keep`, read last, overrides them;
//   5. the file cut to the length of `bytes`.
std::vector<InPlaceStep> InPlaceSteps(std::string_view old, std::string_view bytes,
                                      std::string_view keep, std::size_t page);

}  // namespace platform::files
