#pragma once

#include <QString>

#include <memory>

namespace zev::native {
class NamedGuard;
}

namespace platform {

// Keeps out a second process that asks for the same name in the same
// session. The system drops the guard when the holding process ends.
class SingleInstanceGuard
{
public:
    enum Result { Acquired, AlreadyHeld, Failed };

    SingleInstanceGuard();
    ~SingleInstanceGuard();

    Result acquire(const QString &name);

private:
    std::unique_ptr<zev::native::NamedGuard> native_;
};

} // namespace platform
