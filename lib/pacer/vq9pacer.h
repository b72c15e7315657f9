/* Timed scans of a board on a thread of their own: the engine behind the
 * Python package's acquire() and stream(), and the benchmark's.
 *
 * A pacer calls the scan function given to it (VQ9_ReadADC of the library,
 * or any function of that type) at absolute deadlines t0 + k * period on
 * CLOCK_MONOTONIC, so that a late scan does not push the later ones back,
 * and keeps each scan's result words and time in a ring of bounded size
 * that the caller drains. What it could not do is counted, never hidden:
 *
 *  - a missed deadline: the pacer woke, or the scan before it ended, a
 *    whole period or more after the deadline, so no scan was made for it
 *    (the pacer goes on with the next deadline still ahead);
 *  - a dropped scan: the ring was full (the caller drained too slowly), so
 *    the scan made was not kept.
 *
 * After each scan the pacer reads the board's error word with the error
 * function given; a word with a transient bit (16 to 31) ends the pacing and
 * is kept for the caller (vq9p_error), as is a board that stopped answering.
 *
 * This library is not part of libvq9drv's interface: it calls the board only
 * through the two functions it is given, and any thread may call its
 * functions, one pacer at a time per board. It holds no lock of the library.
 */
#ifndef VQ9PACER_H
#define VQ9PACER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The scan function: fills `results` with one word per poll-list entry. */
typedef void (*vq9p_scan_fn)(uint32_t handle, uint16_t* results);
/** The error-word function: returns the board's error word, clearing bits 16 to 31. */
typedef uint32_t (*vq9p_errors_fn)(uint32_t handle);

typedef struct vq9p_pacer vq9p_pacer;

/** What a pacer has done so far. Times in nanoseconds of CLOCK_MONOTONIC. */
typedef struct vq9p_stats {
    int64_t start_ns;    /**< t0, the first deadline */
    int64_t period_ns;   /**< the period asked; 0: scans back to back */
    uint64_t scans;      /**< scans made and kept */
    uint64_t missed;     /**< deadlines missed (no scan made for them) */
    uint64_t dropped;    /**< scans made but not kept: the ring was full */
    int64_t late_max_ns; /**< the latest a kept scan began after its deadline */
    double late_sum_ns;  /**< sum of the kept scans' lateness, for the mean */
    double late_sq_ns;   /**< sum of its squares, for the spread */
    uint32_t error_word; /**< the error word that ended the pacing, else 0 */
    int running;         /**< 1 while the pacing thread runs */
} vq9p_stats;

/**
 * Starts a pacer on its own thread. `entries`: result words per scan (1 to
 * 16, the poll list's length); `period_ns`: time between deadlines, 0 for
 * scans back to back; `scans`: how many scans to keep before it stops, 0 for
 * no end; `capacity`: scans the ring holds (at least 1). Returns NULL with
 * errno set when an argument is out of range (EINVAL) or the memory or the
 * thread cannot be had.
 */
vq9p_pacer* vq9p_start(vq9p_scan_fn scan, vq9p_errors_fn errors, uint32_t handle, uint32_t entries,
                       int64_t period_ns, uint64_t scans, uint32_t capacity);

/**
 * Moves up to `max` kept scans out of the ring, oldest first: their result
 * words (`entries` each) to `words` and their times (ns of CLOCK_MONOTONIC,
 * taken as the scan began) to `times_ns`, and their deadlines to
 * `deadlines_ns` when that is not NULL. Waits up to `timeout_ns` for at
 * least `min` of them; moves none when fewer came meanwhile, unless the
 * pacing has ended (the last ones are then moved). Returns the number moved.
 */
uint32_t vq9p_read(vq9p_pacer* pacer, uint32_t min, uint32_t max, uint16_t* words,
                   int64_t* times_ns, int64_t* deadlines_ns, int64_t timeout_ns);

/**
 * The first `max` missed deadlines (ns of CLOCK_MONOTONIC), in order, into
 * `deadlines_ns`; returns how many it wrote. The pacer keeps the first 4096;
 * vq9p_stats counts them all.
 */
uint32_t vq9p_missed(vq9p_pacer* pacer, int64_t* deadlines_ns, uint32_t max);

/** Copies the pacer's figures so far. */
void vq9p_get_stats(vq9p_pacer* pacer, vq9p_stats* stats);

/** Ends the pacing (a scan in progress finishes) and waits for its thread. */
void vq9p_stop(vq9p_pacer* pacer);

/** Stops the pacer if it runs, and frees it. NULL does nothing. */
void vq9p_free(vq9p_pacer* pacer);

#ifdef __cplusplus
}
#endif

#endif
