#include "jshost/ui_queue.h"

#include "ui/thread.h"

namespace jshost {

void UiMainQueue::post(Task t) { ui::UiThread::instance().post(std::move(t)); }

void UiMainQueue::runAndWait(Task t) { ui::UiThread::instance().performAndWait(t); }

bool UiMainQueue::isMainThread() const { return ui::UiThread::instance().isMainThread(); }

}  // namespace jshost
