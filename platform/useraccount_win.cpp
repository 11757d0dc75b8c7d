#include "useraccount_p.h"

namespace zev::native {

InvokingUser invokingUser()
{
    return {};
}

} // namespace zev::native
