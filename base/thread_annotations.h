// Lock rules the compiler checks: clang's thread-safety analysis reads these attributes
// (-Wthread-safety, built in CI by `./dev test`); other compilers see nothing.
//   VEL_GUARDED_BY(mu_)      a member read or written only with mu_ held
//   VEL_PT_GUARDED_BY(mu_)   what a pointer member points to, read or written only with mu_ held
//   VEL_REQUIRES(mu_)        a function called with mu_ held, which it leaves held
//   VEL_EXCLUDES(mu_)        a function that takes mu_ itself, so its caller must not hold it
//   VEL_ACQUIRED_AFTER(mu_)  a mutex taken, when both are, after mu_
#pragma once

#if defined(__clang__)
#define VEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEL_THREAD_ANNOTATION(x)
#endif

#define VEL_CAPABILITY(x) VEL_THREAD_ANNOTATION(capability(x))
#define VEL_SCOPED_CAPABILITY VEL_THREAD_ANNOTATION(scoped_lockable)
#define VEL_GUARDED_BY(x) VEL_THREAD_ANNOTATION(guarded_by(x))
#define VEL_PT_GUARDED_BY(x) VEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define VEL_ACQUIRED_AFTER(...) VEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VEL_ACQUIRED_BEFORE(...) VEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VEL_REQUIRES(...) VEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEL_ACQUIRE(...) VEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEL_RELEASE(...) VEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VEL_TRY_ACQUIRE(...) VEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VEL_EXCLUDES(...) VEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VEL_ASSERT_CAPABILITY(x) VEL_THREAD_ANNOTATION(assert_capability(x))
#define VEL_RETURN_CAPABILITY(x) VEL_THREAD_ANNOTATION(lock_returned(x))
// For the few places whose locking the analysis cannot follow (a lock handed to another
// object); each says why beside it.
#define VEL_NO_THREAD_SAFETY_ANALYSIS VEL_THREAD_ANNOTATION(no_thread_safety_analysis)
