// Forced include of clang builds (sanitizers, fuzzing) against GCC 12's
// libstdc++ and asio 1.22.
//
// libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L.
// clang 16 implements what <expected> relies on (conditionally trivial
// special members, P0848) but still reports 201907L, so the macro is raised.
// asio 1.22 looks for co_await support in clang only through the Coroutines
// TS macros; clang 16 has the standard <coroutine>, which asio then uses.
#pragma once

#if defined(__clang__) && defined(__cpp_concepts) && __cpp_concepts < 202002L
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmacro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
#pragma clang diagnostic pop
#endif

#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT)
#define ASIO_HAS_CO_AWAIT 1
#endif
