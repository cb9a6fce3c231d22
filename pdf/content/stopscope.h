// Ending a page scan that nobody waits for any more.
#pragma once

#include <functional>

namespace lumopdf {

// While one lives on a thread, the page scans of that thread (textItems,
// removeText) poll `stop` and fail with the error "stopped" once it returns
// true: a service ends work that nobody wants any more (it is shutting down,
// or the request ran out of time). Scopes nest; the innermost one counts.
class StopScope
{
public:
    explicit StopScope(std::function<bool()> stop);
    ~StopScope();
    StopScope(const StopScope &) = delete;
    StopScope &operator=(const StopScope &) = delete;

private:
    std::function<bool()> m_stop;
    const StopScope *m_outer;
    friend bool stopRequested();
};

// True when the innermost StopScope of this thread asks to stop.
bool stopRequested();

} // namespace lumopdf
