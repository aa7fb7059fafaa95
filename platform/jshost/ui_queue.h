// The main queue on the UI thread of platform/ui (the process main thread of the app).
#ifndef JSHOST_UI_QUEUE_H
#define JSHOST_UI_QUEUE_H

#include "jshost/queue.h"

namespace jshost {

class UiMainQueue : public MainQueue {
 public:
  void post(Task t) override;
  void runAndWait(Task t) override;
  bool isMainThread() const override;
};

}  // namespace jshost

#endif
