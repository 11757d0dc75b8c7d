/*
 * Wraps the native guard for Qt callers, converting the name on the way in and the result enum on
 * the way out.
 */
#include "singleinstance.h"
#include "singleinstance_p.h"

namespace platform {

SingleInstanceGuard::SingleInstanceGuard() : native_(std::make_unique<zev::native::NamedGuard>()) {}

// Defined here because deleting through unique_ptr needs the complete NamedGuard, which the header
// only forward-declares.
SingleInstanceGuard::~SingleInstanceGuard() = default;

SingleInstanceGuard::Result SingleInstanceGuard::acquire(const QString &name)
{
    switch (native_->acquire(name.toStdWString())) {
    case zev::native::GuardResult::Acquired:
        return Acquired;
    case zev::native::GuardResult::AlreadyHeld:
        return AlreadyHeld;
    case zev::native::GuardResult::Failed:
        break;
    }
    return Failed;
}

} // namespace platform
