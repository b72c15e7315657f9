// Shorthands for tables of core calls: a query keeps its result, an action
// returns 0.
#ifndef VQ9_TESTS_CORE_CALLS_H
#define VQ9_TESTS_CORE_CALLS_H

#define QUERY(expr)                                                \
    {                                                              \
#expr, [](ClsBoardCore & c) -> uint32_t { return c.expr; } \
    }
#define ACTION(expr)                         \
    {                                        \
#expr, [](ClsBoardCore& c) -> uint32_t {   \
            c.expr;                                \
            return 0;                              \
        } \
    }

#endif
