// A point's entries read on a thread of their own while a run's walk asks for them. The walk
// asks in DFS key order and a point holds its entries in that order, so both sides advance
// together as in a merge join: no entry is looked up in a table and none is kept once the
// questions passed it. Whatever breaks that order is detected, never assumed away.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/layout/source.h"

namespace vel::previndex {

class PointStream {
 public:
  using SourceFn = std::function<std::unique_ptr<layout::EntrySource>()>;
  // Checks an entry as it is read; an error ends the reading.
  using CheckFn = std::function<Error(const layout::FileEntry&)>;

  // Starts reading the entries of `open()` at once, on a thread of its own.
  PointStream(const Context& ctx, SourceFn open, CheckFn check);
  // Stops the reading thread and waits for it.
  ~PointStream();
  PointStream(const PointStream&) = delete;
  PointStream& operator=(const PointStream&) = delete;

  enum class Answer {
    kFound,   // `found` points to the path's entry, valid until the next question
    kAbsent,  // the point has no entry of the path
    kLost,    // no answer can be given: the point's entries are out of DFS order, a question came
              // before one already answered, or reading failed. Later questions get kLost too.
  };
  struct Item {
    std::string key;  // the DFS key of the entry's path
    layout::FileEntry entry;
    int64_t position = 0;  // among all the point's entries, from 0
  };
  Answer Lookup(std::string_view path, const Item*& found);

 private:
  using Batch = std::vector<Item>;

  void Read(const SourceFn& open);
  Error Hand(Batch& batch);
  bool NextBatch();

  CheckFn check_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  Mutex mu_;
  CondVar cv_;
  std::deque<Batch> ready_ VEL_GUARDED_BY(mu_);  // read and not yet taken by a question
  bool done_ VEL_GUARDED_BY(mu_) = false;        // the reading thread has ended
  Error read_err_ VEL_GUARDED_BY(mu_);           // why it ended early (the order broken included)
  bool stopping_ VEL_GUARDED_BY(mu_) = false;

  // The questions' side, used by the asking thread only.
  Batch current_;
  size_t pos_ = 0;
  std::string last_asked_;
  bool asked_ = false;
  bool lost_ = false;

  std::thread reader_;  // last: started once everything above exists
};

}  // namespace vel::previndex
