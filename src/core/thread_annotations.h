// Lock rules the compiler checks: clang's thread-safety analysis
// (-Wthread-safety) reads these attributes; other compilers see nothing.
//
//   GUARDED_BY(mu)      the member is read and written only with mu held
//   REQUIRES(mu)        the caller holds mu (the `...Locked` functions)
//   REQUIRES_SHARED(mu) the caller holds mu at least for reading
//   EXCLUDES(mu)        the caller does not hold mu (the function takes it)
//   CAPABILITY, SCOPED_CAPABILITY, ACQUIRE..., RELEASE...: on the lock
//                       types themselves (core/mutex.h)
#pragma once

#if defined(__has_attribute)
#if __has_attribute(capability)
#define WENDARO_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef WENDARO_THREAD_ANNOTATION
#define WENDARO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) WENDARO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY WENDARO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) WENDARO_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) WENDARO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) WENDARO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) WENDARO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) WENDARO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) WENDARO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) WENDARO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) WENDARO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
