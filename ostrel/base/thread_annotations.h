// Clang's thread-safety annotations: which mutex guards a member, which a
// function needs held or takes. Clang checks them at compile time
// (-Wthread-safety, run by make lint over the files that use them); under
// other compilers they expand to nothing. A standard mutex carries no
// capability of its own in libstdc++: guard with ostrel::Mutex (mutex.h).
#pragma once

#if defined(__clang__)
#define OSTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OSTREL_THREAD_ANNOTATION(x)
#endif

// A type that is a capability (a mutex), named in the analysis' messages.
#define CAPABILITY(x) OSTREL_THREAD_ANNOTATION(capability(x))
// An object that holds a capability for its lifetime (a scoped lock).
#define SCOPED_CAPABILITY OSTREL_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the capability held.
#define GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read and written only with the capability held.
#define PT_GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(pt_guarded_by(x))
// A function that must be called with the capabilities held ...
#define REQUIRES(...) OSTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// ... or without them (it takes them itself).
#define EXCLUDES(...) OSTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes, or gives back, the capabilities.
#define ACQUIRE(...) OSTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OSTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that returns only when the capability is held (the analysis
// takes it as held after the call), for what the analysis cannot follow:
// one mutex reached by two paths.
#define ASSERT_CAPABILITY(x) OSTREL_THREAD_ANNOTATION(assert_capability(x))
// A function the analysis skips.
#define NO_THREAD_SAFETY_ANALYSIS OSTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
