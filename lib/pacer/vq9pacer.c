/* The pacing thread and its ring (see vq9pacer.h). */
#define _POSIX_C_SOURCE 200809L

#include "vq9pacer.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Bounds the stack buffer that holds one scan's results; vq9p_start rejects more entries per scan
   than this. */
#define VQ9P_MAX_ENTRIES 16
/* Only this many missed deadlines keep their times; beyond it they are only counted. */
#define VQ9P_MAX_MISSED_KEPT 4096
/* Bits 16 to 31 of the error word; any of them set ends the pacing. */
#define VQ9P_TRANSIENT_BITS 0xFFFF0000u

/* The longest single sleep (50 ms), so that a stop is noticed within about this long. */
static const int64_t kStopSliceNs = 50000000;

#if defined(__GNUC__)
#define VQ9P_EXPORT __attribute__((visibility("default")))
#else
#define VQ9P_EXPORT
#endif

/* Fields above the lock are set before the thread starts and only read afterwards; stop is atomic
   so it can be set without the lock. */
struct vq9p_pacer {
    vq9p_scan_fn scan;
    vq9p_errors_fn errors;
    uint32_t handle;
    uint32_t entries;
    uint64_t scans_wanted;

    pthread_t thread;
    /* Set once the thread has been joined, or when it never started, so it is joined at most once. */
    int joined;
    atomic_int stop;

    /* Everything below is shared with the pacing thread, under `lock`. */
    pthread_mutex_t lock;
    pthread_cond_t changed;
    uint32_t capacity;
    uint32_t head; /* oldest kept scan */
    uint32_t count;
    /* Lets the pacer broadcast only when a waiting reader's need is met. */
    uint32_t wanted;    /* scans a waiting reader needs; 0: none waits */
    uint16_t* words;    /* capacity x entries */
    int64_t* times;     /* capacity */
    int64_t* deadlines; /* capacity */
    int64_t missed_at[VQ9P_MAX_MISSED_KEPT];
    vq9p_stats stats;
};

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* On a 64-bit count, monotonic nanoseconds overflow only after centuries of uptime. */
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Sleeps until the absolute deadline, in slices of at most kStopSliceNs so
 * that a stop asked meanwhile ends a slow pacing soon. */
static void sleep_until(const vq9p_pacer* p, int64_t deadline) {
    for (;;) {
        int64_t now = now_ns();
        if (now >= deadline || atomic_load(&p->stop)) return;
        int64_t until = deadline - now > kStopSliceNs ? now + kStopSliceNs : deadline;
        struct timespec t;
        t.tv_sec = (time_t)(until / 1000000000);
        t.tv_nsec = (long)(until % 1000000000);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL);
    }
}

/* Gives an absolute CLOCK_REALTIME time for pthread_cond_timedwait, which uses that clock by
   default; the nanosecond carry goes into seconds, e.g. 0.9 s plus 0.3 s becomes 1 s and 0.2 s. */
static struct timespec realtime_after(int64_t ns) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    int64_t total = (int64_t)t.tv_nsec + ns;
    t.tv_sec += (time_t)(total / 1000000000);
    t.tv_nsec = (long)(total % 1000000000);
    return t;
}

/* Under the lock: counts deadlines first .. first + (n - 1) * period as
 * missed, and keeps their times while there is room. */
static void note_missed(vq9p_pacer* p, int64_t first, uint64_t n, int64_t period) {
    /* Indexes continue from the running count, so times are kept in order until the array is full. */
    for (uint64_t i = 0; i < n && p->stats.missed + i < VQ9P_MAX_MISSED_KEPT; ++i) {
        p->missed_at[p->stats.missed + i] = first + (int64_t)i * period;
    }
    p->stats.missed += n;
}

/* Under the lock: keeps one scan, or counts it dropped when the ring is full. */
static void keep(vq9p_pacer* p, const uint16_t* results, int64_t began, int64_t deadline) {
    if (p->count == p->capacity) {
        ++p->stats.dropped;
        return;
    }
    /* For example, with capacity 4, head 3 and count 2, the new scan goes to slot 1. */
    uint32_t slot = (p->head + p->count) % p->capacity;
    memcpy(p->words + (size_t)slot * p->entries, results, p->entries * sizeof *results);
    p->times[slot] = began;
    p->deadlines[slot] = deadline;
    ++p->count;
    ++p->stats.scans;
    /* Lateness is how long after its deadline the scan began; its sum and sum of squares give the
       mean and spread. */
    double late = (double)(began - deadline);
    if (began - deadline > p->stats.late_max_ns) p->stats.late_max_ns = began - deadline;
    p->stats.late_sum_ns += late;
    p->stats.late_sq_ns += late * late;
}

static void* pace(void* arg) {
    vq9p_pacer* p = (vq9p_pacer*)arg;
    const int64_t period = p->stats.period_ns;
    const int64_t t0 = p->stats.start_ns;
    uint16_t results[VQ9P_MAX_ENTRIES];
    uint64_t k = 0; /* index of the next deadline */
    for (;;) {
        /* Because k starts at 0 and t0 is the start time, the first scan happens at once. */
        int64_t deadline = t0 + (int64_t)k * period;
        if (period) sleep_until(p, deadline);
        if (atomic_load(&p->stop)) break;
        int64_t began = now_ns();
        if (!period) deadline = began;
        uint64_t missed = 0;
        /* Example: with a 10 ms period, deadline 100 ms and a start at 135 ms, missed is 3.
           Deadlines 100, 110 and 120 are recorded, and the scan runs now for deadline 130, 5 ms
           late. */
        if (period && began - deadline >= period) {
            /* Too late for this deadline and maybe more: no scan for them,
             * the next deadline still ahead is scanned instead at once. */
            missed = (uint64_t)((began - deadline) / period);
            k += missed;
            deadline = t0 + (int64_t)k * period;
        }
        if (missed) {
            pthread_mutex_lock(&p->lock);
            note_missed(p, t0 + (int64_t)(k - missed) * period, missed, period);
            pthread_mutex_unlock(&p->lock);
        }

        p->scan(p->handle, results);
        uint32_t word = p->errors(p->handle);

        pthread_mutex_lock(&p->lock);
        /* The scan that reported a transient bit is not kept; the word ends the loop and is stored
           for the caller. */
        if (word & VQ9P_TRANSIENT_BITS) {
            p->stats.error_word = word;
            pthread_mutex_unlock(&p->lock);
            break;
        }
        keep(p, results, began, deadline);
        /* The reader is woken once for what it waits for, not per scan. */
        if (p->wanted && p->count >= p->wanted) pthread_cond_broadcast(&p->changed);
        /* A scans limit of 0 means the loop never ends on its own. */
        int done = p->scans_wanted && p->stats.scans >= p->scans_wanted;
        pthread_mutex_unlock(&p->lock);
        if (done) break;
        ++k;
    }
    /* Clearing running wakes any reader so it stops waiting and takes what is left. */
    pthread_mutex_lock(&p->lock);
    p->stats.running = 0;
    pthread_cond_broadcast(&p->changed);
    pthread_mutex_unlock(&p->lock);
    return NULL;
}

VQ9P_EXPORT vq9p_pacer* vq9p_start(vq9p_scan_fn scan, vq9p_errors_fn errors, uint32_t handle,
                                   uint32_t entries, int64_t period_ns, uint64_t scans,
                                   uint32_t capacity) {
    if (!scan || !errors || entries < 1 || entries > VQ9P_MAX_ENTRIES || period_ns < 0 ||
        capacity < 1) {
        errno = EINVAL;
        return NULL;
    }
    vq9p_pacer* p = (vq9p_pacer*)calloc(1, sizeof *p);
    if (!p) return NULL;
    p->scan = scan;
    p->errors = errors;
    p->handle = handle;
    p->entries = entries;
    p->scans_wanted = scans;
    p->capacity = capacity;
    /* An allocation failure frees every block; free ignores the ones that are NULL. */
    p->words = (uint16_t*)calloc((size_t)capacity * entries, sizeof *p->words);
    p->times = (int64_t*)calloc(capacity, sizeof *p->times);
    p->deadlines = (int64_t*)calloc(capacity, sizeof *p->deadlines);
    if (!p->words || !p->times || !p->deadlines) {
        free(p->words);
        free(p->times);
        free(p->deadlines);
        free(p);
        errno = ENOMEM;
        return NULL;
    }
    pthread_mutex_init(&p->lock, NULL);
    pthread_cond_init(&p->changed, NULL);
    p->stats.period_ns = period_ns;
    /* Set before the thread exists, so that both t0 and running are seen by the thread and by
       readers. */
    p->stats.start_ns = now_ns();
    p->stats.running = 1;
    int rc = pthread_create(&p->thread, NULL, pace, p);
    if (rc != 0) {
        /* No thread to join, so vq9p_stop inside vq9p_free must not call join. */
        p->joined = 1;
        vq9p_free(p);
        errno = rc;
        return NULL;
    }
    return p;
}

VQ9P_EXPORT uint32_t vq9p_read(vq9p_pacer* p, uint32_t min, uint32_t max, uint16_t* words,
                               int64_t* times_ns, int64_t* deadlines_ns, int64_t timeout_ns) {
    /* A min above max is lowered so the wait can be met. */
    if (min > max) min = max;
    struct timespec until = realtime_after(timeout_ns > 0 ? timeout_ns : 0);
    pthread_mutex_lock(&p->lock);
    /* The count never exceeds capacity, so the wait target is capped there. */
    p->wanted = min > p->capacity ? p->capacity : min;
    while (p->count < min && p->stats.running) {
        if (pthread_cond_timedwait(&p->changed, &p->lock, &until) == ETIMEDOUT) break;
    }
    p->wanted = 0;
    uint32_t n = p->count < max ? p->count : max;
    /* While pacing runs, a short result moves nothing; after it ends, the remainder is moved. */
    if (n < min && p->stats.running) n = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t slot = (p->head + i) % p->capacity;
        memcpy(words + (size_t)i * p->entries, p->words + (size_t)slot * p->entries,
               p->entries * sizeof *words);
        times_ns[i] = p->times[slot];
        if (deadlines_ns) deadlines_ns[i] = p->deadlines[slot];
    }
    p->head = (p->head + n) % p->capacity;
    p->count -= n;
    pthread_mutex_unlock(&p->lock);
    return n;
}

VQ9P_EXPORT uint32_t vq9p_missed(vq9p_pacer* p, int64_t* deadlines_ns, uint32_t max) {
    pthread_mutex_lock(&p->lock);
    /* Only the first VQ9P_MAX_MISSED_KEPT times were stored. */
    uint64_t kept = p->stats.missed < VQ9P_MAX_MISSED_KEPT ? p->stats.missed : VQ9P_MAX_MISSED_KEPT;
    uint32_t n = kept < max ? (uint32_t)kept : max;
    memcpy(deadlines_ns, p->missed_at, n * sizeof *deadlines_ns);
    pthread_mutex_unlock(&p->lock);
    return n;
}

VQ9P_EXPORT void vq9p_get_stats(vq9p_pacer* p, vq9p_stats* stats) {
    pthread_mutex_lock(&p->lock);
    *stats = p->stats;
    pthread_mutex_unlock(&p->lock);
}

VQ9P_EXPORT void vq9p_stop(vq9p_pacer* p) {
    /* The thread sees the flag at its next sleep slice or before its next scan. */
    atomic_store(&p->stop, 1);
    if (!p->joined) {
        pthread_join(p->thread, NULL);
        p->joined = 1;
    }
}

VQ9P_EXPORT void vq9p_free(vq9p_pacer* p) {
    if (!p) return;
    vq9p_stop(p);
    pthread_cond_destroy(&p->changed);
    pthread_mutex_destroy(&p->lock);
    free(p->words);
    free(p->times);
    free(p->deadlines);
    free(p);
}
