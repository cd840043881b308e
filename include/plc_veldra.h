/*
 * plc_veldra.h - the public C interface of the PLC_Veldra library.
 *
 * A host loads PLC_Veldra.so (PLC_Veldra.dll on Windows) by path, optionally
 * points PLC_ID at its identifier text, calls startPLC once, talks to the
 * running PLC through the functions and variables below, and calls stopPLC
 * once. This header is all a host needs; it compiles as C and as C++.
 *
 * Calling order required of a host:
 *   1. load the library (the 64-bit exchange lock is prepared at load);
 *   2. optionally set PLC_ID (valid until startPLC returns; null is accepted);
 *   3. startPLC(argc, argv) once, from a host thread;
 *   4. only between a startPLC that returned 0 and stopPLC: the gate functions,
 *      the debugger (GetDebugData, RegisterDebugVariable, ...), PythonIterator
 *      and align_tick. The log functions work at any time while loaded;
 *   5. stopPLC once, from a host thread, never from inside a cycle. Threads
 *      blocked in GetDebugData or PythonIterator are released by it and must
 *      not call those functions again;
 *   6. unload the library.
 *
 * Each function below carries its contract in three parts: who may call it
 * (any thread; host: a host thread; PLC: the PLC thread; start/stop: the
 * thread that calls startPLC/stopPLC), whether it blocks, and what it returns
 * when called out of the order above ("misuse"). A call out of order that is
 * not listed as refused is outside the contract.
 *
 * Shared variables a host reads while the PLC runs: __tick is one aligned
 * 32-bit word and __CURRENT_TIME 8 bytes aligned to 8 that the PLC thread
 * stores as one 64-bit atomic, so each reads whole with one atomic load of
 * its size (C11 atomic_load_explicit or __atomic_load_n, C++20
 * std::atomic_ref, relaxed); never as two separate fields.
 */
#ifndef PLC_VELDRA_H
#define PLC_VELDRA_H

#include <stdint.h>
#include <stdio.h>

/* Exports carry default visibility in the library build; the library is
 * built with every other symbol hidden (a .def file on Windows).
 * On Windows a host may also link the import library (PLC_Veldra.dll.a or
 * PLC_Veldra.lib) instead of loading the DLL by path: the names are then
 * declared for importing, so that the exported variables are read through
 * their import entries and not as the addresses of call stubs. A host that
 * loads the DLL by path is not affected (it references none of the names).
 * Static builds of the runtime (its tests) define PLC_VELDRA_STATIC. */
#if defined(PLC_VELDRA_BUILD) && !defined(_WIN32)
#define PLC_API __attribute__((visibility("default")))
#elif defined(_WIN32) && !defined(PLC_VELDRA_BUILD) && !defined(PLC_VELDRA_STATIC)
#define PLC_API __declspec(dllimport)
#else
#define PLC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- shared types --------------------------------------------------------- */

/* IEC BOOL: one byte, 0 is FALSE and 1 is TRUE. */
typedef uint8_t IEC_BOOL;

/* A time value or time stamp: tv_sec + tv_nsec / 1e9 seconds. Also IEC TIME. */
typedef struct plc_timespec {
    int32_t tv_sec;
    int32_t tv_nsec;
} plc_timespec;

/* Flags byte carried by every variable cell. */
#define VAR_FLAG_DEBUG 0x01  /* traced: copied into each published sample */
#define VAR_FLAG_FORCE 0x02  /* forced: the program does not assign the cell */
#define VAR_FLAG_RETAIN 0x04 /* saved to and restored from the retain file */
#define VAR_FLAG_OUTPUT 0x08 /* reported by UnpackVar for output references; never stored */

/* Log levels: one ring per level. */
#define LOG_CRITICAL 0
#define LOG_WARNING 1
#define LOG_INFO 2
#define LOG_DEBUG 3
#define LOG_LEVELS 4

/* Log ring geometry: each level's ring holds PLC_LOG_RING_SIZE bytes; a record
 * takes its message bytes plus a PLC_LOG_HEADER_SIZE-byte header, and a
 * message of more than PLC_LOG_MAX_MESSAGE_SIZE bytes is refused. A host that
 * counts how many older messages the newer ones have overwritten uses them. */
#define PLC_LOG_RING_SIZE 16384
#define PLC_LOG_HEADER_SIZE 20
#define PLC_LOG_MAX_MESSAGE_SIZE (PLC_LOG_RING_SIZE - PLC_LOG_HEADER_SIZE - 1)

/* Type codes of variable table rows. 0-19 value cells, 20-39 reference cells
 * (code + 20), 40-59 output reference cells (code + 40), 60 a skipped row.
 * The codes this application uses are named. */
#define TYPE_SINT 2    /* 1-byte signed integer */
#define TYPE_TIME 10   /* plc_timespec */
#define TYPE_BOOL 15   /* one byte 0 or 1 */
#define TYPE_STRING 16 /* length byte, then 126 characters */
#define TYPE_NONE 60
#define TYPE_REFERENCE_OFFSET 20
#define TYPE_OUTPUT_REFERENCE_OFFSET 40

/* Length in characters of an IEC STRING value. */
#define STR_MAX_LEN 126

/* One row of the variable table. */
typedef struct variable_descriptor {
    void *cell;
    uint32_t type_code;
} variable_descriptor;

typedef void (*variable_iterator)(const variable_descriptor *row);

/* Platform handles. The gate and timer handles are opaque. The thread handle
 * is the platform's own: a pthread_t on POSIX systems, a HANDLE on Windows,
 * so a host can, for instance, raise the PLC thread's priority. */
typedef void *plc_handle;
#if defined(_WIN32)
typedef void *plc_thread_handle;
#else
typedef unsigned long plc_thread_handle; /* pthread_t on Linux */
#endif
/* The critical section behind AtomicCompareExchange64; opaque to hosts. */
typedef struct plc_critical_section plc_critical_section;

/* Header of the retain store: sizes, PLC identifier bytes, header checksum. */
typedef struct retain_info_t {
    uint32_t retain_size;
    uint32_t hash_size;
    uint8_t *hash;
    uint32_t header_offset;
    uint32_t header_crc;
} retain_info_t;

/* POU records; their layouts are internal to the application. */
struct PLC_VELDRA;
struct W_TO_B_OFF;
struct W_TO_B_ON;
struct B_TO_W_ON;
struct B_TO_W_ON_OFF;
struct AND_VAR_T;
struct AND_VAR_F;
struct LOGGER;
struct PYTHON_EVAL;
struct PYTHON_POLL;
struct PYTHON_GEAR;

/* ---- lifecycle and scan cycle -------------------------------------------- */

PLC_API extern char *PLC_ID;               /* identifier text, hex digits */
PLC_API extern uint32_t __tick;            /* cycle count */
PLC_API extern plc_timespec __CURRENT_TIME; /* stamp of the current cycle */
PLC_API extern plc_handle PLC_timer;
PLC_API extern plc_thread_handle PLC_thread;
PLC_API extern int32_t PLC_shutdown;       /* 1 from the final cycle on */

/* host; blocks for the initialisation chain (retain file check included);
 * 0 running, 1 failed. Misuse: while the PLC is started, refused with a line
 * on standard output and result 1, the running PLC untouched. */
PLC_API int startPLC(int argc, char **argv);
/* host, never from inside a cycle; blocks until the final cycle ran and the
 * PLC thread ended. Misuse: with no PLC running (before a start, after a
 * failed start, a second time), refused with a line on standard output. */
PLC_API void stopPLC(void);
/* The PLC thread's body and the steps of a cycle: the library's own. */
PLC_API void PlcLoop(void *arg);
PLC_API void PLC_timer_notify(void);
PLC_API void __run(void);
PLC_API int __init(int argc, char **argv);
PLC_API void __cleanup(void);
/* any thread; never blocks; the wall clock at millisecond resolution. */
PLC_API void PLC_GetTime(plc_timespec *now);
/* start, align_tick; never blocks; re-arms the cycle timer (a refusal prints
 * "SetWaitableTimer failed (%d)"). Misuse: with no timer, that refusal. */
PLC_API void PLC_SetTimer(uint64_t delay_ns, uint64_t period_ns);
/* any thread; never blocks; 1 during the final cycle (PLC_shutdown). */
PLC_API int ForceSaveRetainReq(void);

/* ---- gates and atomics ----------------------------------------------------- */

PLC_API extern IEC_BOOL __DEBUG; /* debugger active */
PLC_API extern plc_handle debug_sem;
PLC_API extern plc_handle debug_wait_sem;
PLC_API extern plc_handle python_sem;
PLC_API extern plc_handle python_wait_sem;
PLC_API extern plc_critical_section Atomic64CS;

/* The gate functions: any thread between a successful start and stopPLC.
 * Misuse (no gates: before a start, after a stop): every wait fails at once
 * (WaitDebugData 1, WaitPythonCommands non-zero), every try takes nothing (0),
 * releases do nothing. */
PLC_API int TryEnterDebugSection(void);   /* PLC; never blocks; 1 taken */
PLC_API void LeaveDebugSection(void);     /* PLC; never blocks */
PLC_API int suspendDebug(int disable);    /* host; blocks until no cycle is in the debug section; 0 */
PLC_API void resumeDebug(void);           /* host, after suspendDebug; never blocks */
PLC_API int WaitDebugData(uint32_t *tick);  /* host debug thread; blocks until a sample or stopPLC; 0 ok */
PLC_API void InitiateDebugTransfer(void); /* PLC, stop; never blocks */
PLC_API int WaitPythonCommands(void);     /* host Python thread; blocks until a request or stopPLC; 0 ok */
PLC_API void UnBlockPythonCommands(void); /* PLC, stop; never blocks */
PLC_API int TryLockPython(void);          /* any thread; never blocks; 1 taken */
PLC_API void UnLockPython(void);          /* any thread holding it; never blocks */
PLC_API void LockPython(void);            /* any thread; blocks until taken or closed */
/* any thread, also before a start and after a stop; never blocks; the value
 * *target held before the call. */
PLC_API int32_t AtomicCompareExchange(int32_t *target, int32_t expected, int32_t replacement);
PLC_API int64_t AtomicCompareExchange64(int64_t *target, int64_t expected, int64_t replacement);

/* ---- tick alignment -------------------------------------------------------- */

/* host, between a successful start and stopPLC; never blocks; re-arms the
 * cycle timer to a master's tick. Misuse: with no timer, the arming refusal. */
PLC_API void align_tick(int phase_percent);

/* ---- log rings ------------------------------------------------------------- */

/* The log functions: any thread, at any time while loaded (no start needed),
 * never block. */
/* 1 stored; 0 refused: no such level, or more than PLC_LOG_MAX_MESSAGE_SIZE
 * bytes (then "Logging error : message too big" is logged at LOG_CRITICAL). */
PLC_API int LogMessage(uint8_t level, const char *buf, uint32_t size);
/* Messages logged to the level since load or reset; 0 for no such level. */
PLC_API uint32_t GetLogCount(uint8_t level);
/* The stored size of message msgidx, at most max_size of its bytes copied;
 * 0 when it is not found (overwritten, not yet written, no such level), and
 * then nothing is written through the pointers. */
PLC_API uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max_size,
                               uint32_t *tick, int32_t *tv_sec, int32_t *tv_nsec);
/* host; not coordinated with writers: a message logged at that moment may be
 * lost, never read back as another. */
PLC_API void ResetLogCount(void);

/* ---- retain store ---------------------------------------------------------- */

PLC_API extern retain_info_t retain_info;
PLC_API extern FILE *retain_buffer;
PLC_API extern uint32_t retain_crc;
PLC_API extern const char rb_file[];      /* "retain_buffer_file" */
PLC_API extern const char rb_file_bckp[]; /* "retain_buffer_file.bak" */

/* The retain store runs on the start thread (InitRetain .. Remind), on the
 * PLC thread (RetainSaveNeeded .. ValidateRetainBuffer, inside the cycle) and
 * on the stop thread (CleanupRetain); a host calls none of it while the PLC
 * runs. GenerateCRC32Sum: any thread, never blocks. CheckFilehash with no
 * file open: 0 (invalid). */
PLC_API uint32_t GenerateCRC32Sum(const void *buf, uint32_t len, uint32_t init);
PLC_API void InitRetain(void);
PLC_API void CleanupRetain(void);
PLC_API int CheckRetainBuffer(void);
PLC_API int CheckRetainFile(const char *file);
PLC_API int CheckFileCRC(FILE *file_buffer);
PLC_API int CheckFilehash(void);
PLC_API void Remind(uint32_t offset, uint32_t count, void *p);
PLC_API int RetainSaveNeeded(void);
PLC_API void InValidateRetainBuffer(void);
PLC_API void Retain(uint32_t offset, uint32_t count, void *p);
PLC_API void ValidateRetainBuffer(void);

/* ---- variable table -------------------------------------------------------- */

PLC_API extern uint32_t retain_size;

PLC_API void *UnpackVar(const variable_descriptor *dsc, void **real_value_p, char *flags);
PLC_API void __for_each_variable_do(variable_iterator fn);
PLC_API uint32_t GetRetainSize(void);

/* ---- debugger -------------------------------------------------------------- */

PLC_API extern uint8_t debug_buffer[];

PLC_API void __init_debug(void);
PLC_API void __cleanup_debug(void);
PLC_API void __retrieve_debug(void);
PLC_API void __publish_debug(void);
/* PLC (the cycle's passes); a row whose value would not fit the rest of
 * debug_buffer is not sampled, and nothing is written past the buffer. */
PLC_API void DebugIterator(const variable_descriptor *dsc);
PLC_API void RetainIterator(const variable_descriptor *dsc);
PLC_API void RemindIterator(const variable_descriptor *dsc);
PLC_API void RegisterDebugVariable(uint32_t idx, void *force);
PLC_API void ResetDebugVariablesIterator(const variable_descriptor *dsc);
PLC_API void ResetDebugVariables(void);
/* The host's debugger control: RegisterDebugVariable, ResetDebugVariables,
 * inside a suspendDebug(0)/resumeDebug bracket, one host thread at a time;
 * they never block (RegisterDebugVariable may wait for the program body to
 * end, at most one cycle). A row beyond the table is ignored. */
/* host debug thread (one owner); blocks until a sample or stopPLC; 0 with a
 * sample (size 0: the empty sample of stopPLC, after which the thread must
 * not call again). Misuse (no gates): 1 at once. */
PLC_API int GetDebugData(uint32_t *tick, uint32_t *size, void **buffer);
/* host debug thread, after GetDebugData (or inside a suspendDebug bracket);
 * never blocks; the state it found: 1 when a published sample was held and
 * is now freed, 0 when none was. */
PLC_API int32_t FreeDebugData(void);

/* ---- Python bridge --------------------------------------------------------- */

PLC_API int __init_py_ext(int argc, char **argv);
PLC_API void __cleanup_py_ext(void);
PLC_API void __retrieve_py_ext(void);
PLC_API void __publish_py_ext(void);
PLC_API void __PythonEvalFB(int poll, struct PYTHON_EVAL *data__);
/* host Python thread (one owner), between a successful start and stopPLC;
 * blocks until a request comes or stopPLC; the next request's text, null
 * once the library stops (and at once after that, until the next start). */
PLC_API char *PythonIterator(char *result, void **id);

/* ---- configuration, resource, task ---------------------------------------- */

PLC_API extern uint64_t common_ticktime__;     /* tick period in ns */
PLC_API extern uint32_t greatest_tick_count__; /* wrap of __tick, 0: none */
PLC_API extern IEC_BOOL TASK0;
PLC_API extern struct PLC_VELDRA RES0__INSTANCE0;

PLC_API void config_init__(void);
PLC_API void config_run__(uint32_t tick);
PLC_API void RES0_init__(void);
PLC_API void RES0_run__(uint32_t tick);

/* ---- POU entry points ------------------------------------------------------ */

PLC_API void PLC_VELDRA_init__(struct PLC_VELDRA *data__, IEC_BOOL retain);
PLC_API void PLC_VELDRA_body__(struct PLC_VELDRA *data__);
PLC_API void W_TO_B_OFF_init__(struct W_TO_B_OFF *data__, IEC_BOOL retain);
PLC_API void W_TO_B_OFF_body__(struct W_TO_B_OFF *data__);
PLC_API void W_TO_B_ON_init__(struct W_TO_B_ON *data__, IEC_BOOL retain);
PLC_API void W_TO_B_ON_body__(struct W_TO_B_ON *data__);
PLC_API void B_TO_W_ON_init__(struct B_TO_W_ON *data__, IEC_BOOL retain);
PLC_API void B_TO_W_ON_body__(struct B_TO_W_ON *data__);
PLC_API void B_TO_W_ON_OFF_init__(struct B_TO_W_ON_OFF *data__, IEC_BOOL retain);
PLC_API void B_TO_W_ON_OFF_body__(struct B_TO_W_ON_OFF *data__);
PLC_API void AND_VAR_T_init__(struct AND_VAR_T *data__, IEC_BOOL retain);
PLC_API void AND_VAR_T_body__(struct AND_VAR_T *data__);
PLC_API void AND_VAR_F_init__(struct AND_VAR_F *data__, IEC_BOOL retain);
PLC_API void AND_VAR_F_body__(struct AND_VAR_F *data__);
PLC_API void LOGGER_init__(struct LOGGER *data__, IEC_BOOL retain);
PLC_API void LOGGER_body__(struct LOGGER *data__);
PLC_API void PYTHON_EVAL_init__(struct PYTHON_EVAL *data__, IEC_BOOL retain);
PLC_API void PYTHON_EVAL_body__(struct PYTHON_EVAL *data__);
PLC_API void PYTHON_POLL_init__(struct PYTHON_POLL *data__, IEC_BOOL retain);
PLC_API void PYTHON_POLL_body__(struct PYTHON_POLL *data__);
PLC_API void PYTHON_GEAR_init__(struct PYTHON_GEAR *data__, IEC_BOOL retain);
PLC_API void PYTHON_GEAR_body__(struct PYTHON_GEAR *data__);

/* ---- task monitor ---------------------------------------------------------- */

/* Figures of the cycles run since the PLC thread started or since the last
 * ResetCycleStatistics, on a monotonic clock in ns. Latency is the wake-up
 * minus the timer expiry it serves; execution time runs from the wake-up to
 * the end of the cycle. An overrun is a timer expiry that fell while a cycle
 * ran (or while the thread was late to wake) and was not made up. The final
 * cycle after stopPLC counts in cycles and execution time only: no expiry woke
 * it. Minimum, maximum and mean are 0 until a cycle has been counted. */
struct plc_cycle_statistics {
    uint64_t cycles;
    uint64_t overruns;
    int64_t latency_last_ns;
    int64_t latency_min_ns;
    int64_t latency_max_ns;
    int64_t latency_mean_ns;
    int64_t execution_last_ns;
    int64_t execution_min_ns;
    int64_t execution_max_ns;
    int64_t execution_mean_ns;
};

/* Any thread, at any time, never blocks: one consistent snapshot into *out
 * (nothing happens when out is null). */
PLC_API void GetCycleStatistics(struct plc_cycle_statistics *out);
/* Any thread, at any time, never blocks: the figures start again from zero;
 * a snapshot taken after it returns shows no cycle from before it. */
PLC_API void ResetCycleStatistics(void);

/* The same cycles' execution time split in two. A hand-off is the wake of a
 * host thread that waits for the cycle (the debug sample given to the debug
 * thread, a Python request's thread woken): its cost is the host's waiting.
 * Program time is the execution time less the cycle's hand-offs: what the
 * program and the runtime's own steps cost. Hand-off figures cover the cycles
 * that made one (hand_offs of them), last being the latest such cycle's; all
 * are 0 until one has been counted. Counted, published and reset together
 * with plc_cycle_statistics (cycles is the same count). */
struct plc_cycle_cost {
    uint64_t cycles;
    uint64_t hand_offs;
    int64_t program_last_ns;
    int64_t program_min_ns;
    int64_t program_max_ns;
    int64_t program_mean_ns;
    int64_t hand_off_last_ns;
    int64_t hand_off_min_ns;
    int64_t hand_off_max_ns;
    int64_t hand_off_mean_ns;
};

/* Any thread, at any time, never blocks: one consistent snapshot into *out
 * (nothing happens when out is null), from the same publication a
 * GetCycleStatistics at that moment would copy. */
PLC_API void GetCycleCost(struct plc_cycle_cost *out);

#ifdef __cplusplus
}
#endif

#endif /* PLC_VELDRA_H */
