#pragma once
// The one walk of a folder tree that the knowledge base makes: the import of a folder and the
// linked-folder scan both go through it, each with its own rules for which folders it enters
// and which files it keeps.
//
// What the walk promises, whatever the tree does meanwhile:
// - an entry that vanishes or cannot be read between the listing and its look, and a folder
//   below the root that cannot be listed, is passed over and counted; only the root's own
//   listing failing ends the walk with an error (unless the walk is strict: then any of them
//   does);
// - links are never followed, so the walk never leaves the tree through one;
// - the system's own trees (/proc, /sys, /dev) are never walked, wherever the walk starts;
// - the stop flag is seen before every folder and every entry, so an exit ends a walk of a
//   whole disk at once.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace parlova::kb {

struct TreeWalk {
  // Whether a folder below the root is entered; it gets the folder's name as listed.
  std::function<bool(std::string_view name)> enter;
  // Whether an entry that is not a folder deserves a look, by its name alone (no attribute is
  // read for one that does not).
  std::function<bool(std::string_view name)> wanted;
  // A wanted entry that is neither a folder nor a link, with its attributes read without
  // following links and its path (the folder's path joined with the name). True when it
  // counts as skipped.
  std::function<bool(const std::string& path, const struct stat& st)> found;
  const std::atomic<bool>* stop = nullptr;
  // Whatever cannot be listed or read ends the walk with the system's text instead of being
  // passed over (an import of a folder takes all of it or nothing).
  bool strict = false;
  // Called with each folder's path once its listing has been read and before its entries are
  // looked at: the moment at which an entry may vanish.
  std::function<void(const std::string& dir)> listed;
};

struct TreeWalkStats {
  std::uint64_t skipped = 0;      // entries and subtrees passed over because they could not be read
  std::uint64_t directories = 0;  // folders listed, the root included
  bool stopped = false;           // the stop flag ended the walk before it was complete
};

// Walks the tree below `root` (a folder; the root itself is never matched against `enter`).
// Throws CommandError with the system's text when the root's own listing cannot be opened,
// and for a strict walk when anything below it cannot be listed or read.
TreeWalkStats walk_tree(const std::string& root, const TreeWalk& walk);

}  // namespace parlova::kb
