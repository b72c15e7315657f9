// Calls an exported function the way a caller that passes every integer
// argument as 32 bits does (an application binding the exports by name with
// wider declarations): only the declared low bits of each argument may count.
#ifndef VQ9_TESTS_WIDE_CALL_H
#define VQ9_TESTS_WIDE_CALL_H

#include <cstdint>
#include <type_traits>

template <typename T>
using WideArg = std::conditional_t<std::is_pointer_v<T>, T, uint32_t>;

template <typename R, typename... Args, typename... Given>
R CallWide(R (*f)(Args...), Given... args) {
    static_assert(sizeof...(Args) == sizeof...(Given));
    using Wide = R (*)(WideArg<Args>...);
    // Through void(*)() so that the compiler accepts the change of type.
    return reinterpret_cast<Wide>(reinterpret_cast<void (*)()>(f))(
        static_cast<WideArg<Args>>(args)...);
}

#endif
