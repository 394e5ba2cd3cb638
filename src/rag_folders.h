#pragma once
#include <atomic>
#include <mutex>

namespace parlova {

// The periodic linked-folder sync: every linked-folder operation holds the sync lock; once
// the stop flag is set the sync ends and never restarts.
struct RagFolderService {
  std::mutex sync_lock;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
};

}  // namespace parlova
