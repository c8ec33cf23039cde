/*
 * Every report of the library, one row each (no include guard: the
 * includer defines ZEL_REPORT_ROW and includes this file to expand the rows;
 * common.h makes the ids and the descriptors of them).
 *
 *   ZEL_REPORT_ROW(ID, KIND, "file", "function", number, "misuse", "then")
 *
 * ID: what code and tests name: ZEL_REPORT(ID), ZEL_WARN_ON(cond, ID),
 * ZEL_REPORT_FATAL(ID) in the code, ZEL_REPORT_<ID> (the index into
 * zel_report_sites) in tests. The file, the function and the number
 * make the descriptor logged as "BUG at file:function:number". They are an
 * interface: users find the report in docs/misuse.md and search their logs
 * by it. The number is a stable identifier, not a line number, and the
 * labels need not name the file or function that reports today: none of
 * them changes when code moves.
 * KIND: MISUSE (a call of the interface reported), INVARIANT (broken
 * state no call can cause) or FATAL (the process ends; the two texts are
 * empty, docs/misuse.md describes the end in its own table).
 * "misuse" and "then": the two text columns of the row in docs/misuse.md,
 * as written there (scripts/check-misuse-doc.sh compares the two).
 *
 * To add a report: append a row here with a new ID, the component's file
 * label, the function, a number that no row with that file and function
 * has, and the texts; add the same row to the table of its kind in
 * docs/misuse.md; report it with ZEL_REPORT(ID) or ZEL_WARN_ON(cond, ID);
 * count it in a test with ReportCapture::count(ZEL_REPORT_<ID>).
 * One row per line, however long: the check reads the rows line by line.
 */
// clang-format off
ZEL_REPORT_ROW(NEW_NULL_NAME, MISUSE, "metric", "zel_stats_init_metric", 40, "a creator given a NULL name", "the metric is named \"\"")
ZEL_REPORT_ROW(NEW_NULL_HELP, MISUSE, "metric", "zel_stats_init_metric", 41, "a creator given a NULL help text", "the help text is \"\"")
ZEL_REPORT_ROW(NEW_EMPTY_LABELS, MISUSE, "metric", "zel_stats_init_metric_v", 70, "a creator given a label-name array that is empty (not NULL)", "a labelled metric without labels: one child, of the empty tuple")
ZEL_REPORT_ROW(NEW_HIST_NO_BOUNDS, MISUSE, "metric", "zel_stats_new_hist_ex", 144, "`zel_stats_new_hist_ex` or `_v` given NULL bounds or fewer than 1", "a histogram with the +Inf bucket only")
ZEL_REPORT_ROW(NATIVE_FACTOR, MISUSE, "metric", "zel_stats_new_native_hist_v", 195, "`zel_stats_new_native_hist_v` given a factor not above 1, or NaN", "a native histogram of schema 8, the finest")
ZEL_REPORT_ROW(NATIVE_MAX_BUCKETS, MISUSE, "metric", "zel_stats_new_native_hist_v", 196, "`zel_stats_new_native_hist_v` given `max_buckets` 0", "a native histogram of at most 1 populated bucket")
ZEL_REPORT_ROW(EXEMPLAR_INVALID, MISUSE, "metric", "exemplar_keep", 198, "an exemplar whose label array has a name without a value, a name that is not a label name, or text that is not UTF-8", "the update is made; the exemplar is dropped")
ZEL_REPORT_ROW(EXEMPLAR_TOO_LONG, MISUSE, "metric", "exemplar_keep", 199, "an exemplar whose names and values hold more than 128 code points", "the update is made; the exemplar is dropped")
ZEL_REPORT_ROW(EXEMPLAR_WRONG_TYPE, MISUSE, "metric", "exemplar_keep", 200, "`zel_stats_addv_exemplar` on a gauge or histogram, `zel_stats_observev_exemplar` on a counter, gauge or native histogram", "the update is made (or reported) as without the exemplar; the exemplar is dropped")
ZEL_REPORT_ROW(NATIVE_GETV_NOT_NATIVE, MISUSE, "metric", "zel_stats_native_hist_getv", 197, "`zel_stats_native_hist_getv` on a record that is not a native histogram", "returns `-EINVAL`, `*out` untouched")
ZEL_REPORT_ROW(LINEAR_BUCKETS_COUNT, MISUSE, "metric", "zel_stats_linear_buckets", 166, "`nbounds` below 1", "returns NULL")
ZEL_REPORT_ROW(LINEAR_BUCKETS_WIDTH, MISUSE, "metric", "zel_stats_linear_buckets", 167, "`width` not above 0", "the bounds are computed anyway; with 2 or more of them a histogram made from them ends the process")
ZEL_REPORT_ROW(EXP_BUCKETS_COUNT, MISUSE, "metric", "zel_stats_exponential_buckets", 181, "`nbounds` below 1", "returns NULL")
ZEL_REPORT_ROW(EXP_BUCKETS_START, MISUSE, "metric", "zel_stats_exponential_buckets", 182, "`start` not above 0", "as for 167")
ZEL_REPORT_ROW(EXP_BUCKETS_FACTOR, MISUSE, "metric", "zel_stats_exponential_buckets", 183, "`factor` not above 1", "as for 167")
ZEL_REPORT_ROW(CONST_LVS_NULL, MISUSE, "metric", "zel_stats_add_const_lvs", 229, "NULL names or NULL values", "takes what there is: no names, nothing set; no values, every name gets \"\"")
ZEL_REPORT_ROW(CONST_LVS_ON_CHILD, MISUSE, "metric", "zel_stats_add_const_lvs", 230, "called on a child", "nothing")
ZEL_REPORT_ROW(CONST_LVS_AGAIN, MISUSE, "metric", "zel_stats_add_const_lvs", 233, "a metric that has constant labels already", "the new set replaces the old")
ZEL_REPORT_ROW(GLOBAL_LVS_NULL, MISUSE, "metric", "zel_stats_add_global_lvs", 217, "NULL names or NULL values", "as for 229")
ZEL_REPORT_ROW(GLOBAL_LVS_AGAIN, MISUSE, "metric", "zel_stats_add_global_lvs", 218, "global labels set already", "the new set replaces the old")
ZEL_REPORT_ROW(LVS_COUNT_MISMATCH, MISUSE, "metric", "dup_lvs", 201, "constant or global labels: names and values differ in number", "each name gets its value; a name without one gets \"\", values past the names are dropped")
ZEL_REPORT_ROW(GET_WITH_LVS_UNLABELED, MISUSE, "metric", "zel_stats_get_with_lvs", 351, "`zel_stats_get_with_lvs` on a plain metric or a child", "returns NULL")
ZEL_REPORT_ROW(LVS_TOO_MANY, MISUSE, "metric", "zel_stats_get_with_lvs", 354, "more values than the labels left open (fewer: see above)", "the values past them are ignored")
ZEL_REPORT_ROW(LVS_ON_UNLABELED, MISUSE, "metric", "get_with_lvs", 466, "a value operation on a plain metric or a child given label values", "the values are ignored; the record itself is the target")
ZEL_REPORT_ROW(CURRY_UNLABELED, MISUSE, "metric", "zel_stats_curry_with", 402, "currying a plain metric or a child", "returns NULL")
ZEL_REPORT_ROW(CURRY_TOO_MANY, MISUSE, "metric", "zel_stats_curry_with", 403, "more values than the labels left open", "the names that match are fixed (then 437)")
ZEL_REPORT_ROW(CURRY_COUNT_MISMATCH, MISUSE, "metric", "zel_stats_curry_with", 404, "names and values differ in number", "names are paired with values in order; the unpaired ones are left out")
ZEL_REPORT_ROW(CURRY_NO_VALUES, MISUSE, "metric", "zel_stats_curry_with", 405, "no values", "returns NULL")
ZEL_REPORT_ROW(CURRY_FIXED_ALREADY, MISUSE, "metric", "zel_stats_curry_with", 422, "a name the base view fixes already", "the inherited value stays")
ZEL_REPORT_ROW(CURRY_UNKNOWN_NAMES, MISUSE, "metric", "zel_stats_curry_with", 437, "names the metric does not have (or left out by 403, 404)", "the view fixes the names found; NULL when none is")
ZEL_REPORT_ROW(CURRY_UNFILLED_VIEW, MISUSE, "metric", "zel_stats_curry_with", 401, "currying a view from `shallow_clone_for_curry_v` whose fixed labels are not all filled in", "returns NULL")
ZEL_REPORT_ROW(VIEW_UNFILLED, MISUSE, "metric", "fill_lvs_array", 340, "a view from `shallow_clone_for_curry_v` used before every fixed label is filled in (a value each, label positions ascending and below the number of labels)", "nothing; reads give 0.0, `zel_stats_get_with_lvs` NULL, `zel_stats_hist_get_refv` NULL with `*counts_out` NULL and `*ncounts_out` 0")
ZEL_REPORT_ROW(METRIC_NAME_INVALID, MISUSE, "names", "metric_name", 30, "a creator given a metric name that does not match `[a-zA-Z_:][a-zA-Z0-9_:]*`", "the metric is made and works; scrapes leave it out")
ZEL_REPORT_ROW(METRIC_NAME_TAKEN, MISUSE, "names", "metric_name", 31, "a registered metric given the name of one registered already, of another kind: another type, help text, label names (or their order) or buckets (bounds; a native histogram's schema or `max_buckets`); one of the same kind joins its family instead", "the later one works; scrapes leave it out; one log line names it and what differs. The C++ creators throw `std::invalid_argument`")
ZEL_REPORT_ROW(METRIC_NAME_OVERLAPS, MISUSE, "names", "metric_name", 32, "a registered metric whose name is a sample name of a registered histogram (`h_bucket`, `h_sum`, `h_count` beside `h`), or a histogram registered after a metric of one of its sample names", "the later one works; scrapes leave it out; one log line names both. The C++ creators throw `std::invalid_argument`")
ZEL_REPORT_ROW(LABEL_NAME_INVALID, MISUSE, "names", "label_name", 40, "a label name (own, constant, global or curried) that does not match `[a-zA-Z_][a-zA-Z0-9_]*` or starts with `__`", "the metric works; scrapes leave it out. A global label is not set; a curried name fixes nothing (then 437)")
ZEL_REPORT_ROW(LABEL_NAME_LE, MISUSE, "names", "label_name", 41, "a histogram with a label `le` (own, constant or global)", "the histogram works; scrapes leave it out")
ZEL_REPORT_ROW(LABEL_NAME_REPEATED, MISUSE, "names", "label_name", 42, "a label name twice on one sample line: own, constant and global labels together, whichever was set first (global labels: reported once per clashing metric)", "the metric works; scrapes leave it out. A repeated global label is not set (the first stays)")
ZEL_REPORT_ROW(FREE_LVS_ON_UNLABELED, MISUSE, "metric", "zel_stats_free_metricv", 730, "label values given with a plain metric or a child", "nothing is freed")
ZEL_REPORT_ROW(FREE_LVS_TOO_MANY, MISUSE, "metric", "drop_with_lvs", 711, "`zel_stats_free_metricv` with more values than the labels left open (fewer: see above)", "the values past them are ignored")
ZEL_REPORT_ROW(GUARD_OVERFLOW, MISUSE, "guard", "overflow", 1, "the first update of a new tuple past a metric's child limit (`zel_stats_set_child_limit`) or the process series limit (`zel_stats_set_series_limit`), or whose child the memory ran out for; once per metric, with a log line naming it and why", "the update goes to the metric's overflow series (`zel_overflow=\"true\"`) and is counted in `zel_stats_overflow_updates_total`")
ZEL_REPORT_ROW(GUARD_UPDATE_LOST, MISUSE, "guard", "overflow", 2, "the memory for a new child ran out, and that for its metric's overflow series too (or the metric has a label named `zel_overflow`)", "the update is dropped")
ZEL_REPORT_ROW(GUARD_LIMIT_NOT_BASE, MISUSE, "guard", "zel_stats_set_child_limit", 1, "a child limit on a plain metric, a view or a child", "nothing changes")
ZEL_REPORT_ROW(GUARD_LIMIT_LABEL_TAKEN, MISUSE, "guard", "zel_stats_set_child_limit", 2, "a child limit on a metric with a label named `zel_overflow`", "nothing changes")
ZEL_REPORT_ROW(GUARD_EXPIRY_NOT_BASE, MISUSE, "guard", "zel_stats_set_child_idle_expiry", 1, "an idle expiry on a plain metric, a view or a child", "nothing changes")
ZEL_REPORT_ROW(SETV_HISTOGRAM, MISUSE, "metric", "zel_stats_setv_ex", 479, "`zel_stats_setv_ex` or `zel_stats_setv` on a histogram", "the histogram's sum is set")
ZEL_REPORT_ROW(SETV_NEGATIVE, MISUSE, "metric", "zel_stats_setv_ex", 480, "a negative value", "the value is set")
ZEL_REPORT_ROW(SETV_COUNTER_DOWN, MISUSE, "metric", "zel_stats_setv_ex", 483, "`ZEL_STATS_MONOTONIC` (as `zel_stats_setv` passes) and a counter set below its value", "the value is set")
ZEL_REPORT_ROW(ADDV_HISTOGRAM, MISUSE, "metric", "zel_stats_addv", 497, "`zel_stats_addv` on a histogram", "added to the histogram's sum")
ZEL_REPORT_ROW(ADDV_COUNTER_NEGATIVE, MISUSE, "metric", "zel_stats_addv", 498, "a negative amount added to a counter", "added")
ZEL_REPORT_ROW(ADDV_GAUGE_BELOW_ZERO, MISUSE, "metric", "zel_stats_addv", 502, "a gauge that goes below 0", "the sum is kept")
ZEL_REPORT_ROW(GETV_HISTOGRAM, MISUSE, "metric", "zel_stats_getv", 599, "`zel_stats_getv` on a histogram", "returns its sum")
ZEL_REPORT_ROW(RESET_HISTOGRAM, MISUSE, "metric", "zel_stats_reset", 842, "`zel_stats_reset` on a histogram", "the sums go to 0 (of each child, for a labelled one); the bucket counts stay")
ZEL_REPORT_ROW(OBSERVE_NOT_HISTOGRAM, MISUSE, "metric", "zel_stats_observev", 546, "`zel_stats_observev` on a counter or gauge", "nothing")
ZEL_REPORT_ROW(HIST_NOT_HISTOGRAM, MISUSE, "metric", "hist_get", 562, "`zel_stats_hist_setv`, `_getv`, `_get_refv` on a counter or gauge", "nothing; 0.0; NULL, with `*counts_out` NULL and `*ncounts_out` 0")
ZEL_REPORT_ROW(HIST_NATIVE, MISUSE, "metric", "hist_get", 563, "`zel_stats_hist_setv`, `_getv`, `_get_refv`, `zel_stats_serializev` or `zel_stats_deserializev` on a native histogram (its buckets are read with `zel_stats_native_hist_getv`)", "as 562")
ZEL_REPORT_ROW(HIST_SETV_COUNTS, MISUSE, "metric", "zel_stats_hist_setv", 589, "NULL counts, or a count that is not bounds + 1 (a +Inf last bound is dropped at creation and not counted)", "the slots both arrays have are copied; the sum is set")
ZEL_REPORT_ROW(HIST_GETV_COUNTS, MISUSE, "metric", "zel_stats_hist_getv", 615, "as 589", "as 589, copied out; returns the sum")
ZEL_REPORT_ROW(IMAGE_SIZE_NOT_METRIC, MISUSE, "metric", "hist_counts", 763, "`zel_stats_serialized_size` of a record that is not a metric", "12")
ZEL_REPORT_ROW(IMAGE_SIZE_NATIVE, MISUSE, "metric", "hist_counts", 764, "`zel_stats_serialized_size` of a native histogram (no image holds it)", "12")
ZEL_REPORT_ROW(SERIALIZE_NULL_BUFFER, MISUSE, "metric", "zel_stats_serializev", 793, "NULL buffer", "returns -1")
ZEL_REPORT_ROW(SERIALIZE_LVS_ON_PLAIN, MISUSE, "metric", "zel_stats_serializev", 794, "label values given with a plain metric", "the values are ignored (then 466)")
ZEL_REPORT_ROW(SERIALIZE_NO_LVS, MISUSE, "metric", "zel_stats_serializev", 795, "NULL label values with a labelled metric", "a buffer too small returns -1; otherwise the process ends as above, unless the view needs no values")
ZEL_REPORT_ROW(DESERIALIZE_NULL_BUFFER, MISUSE, "metric", "zel_stats_deserializev", 821, "NULL buffer", "nothing")
ZEL_REPORT_ROW(DESERIALIZE_LVS_ON_PLAIN, MISUSE, "metric", "zel_stats_deserializev", 822, "label values given with a plain metric", "as 794")
ZEL_REPORT_ROW(DESERIALIZE_NO_LVS, MISUSE, "metric", "zel_stats_deserializev", 823, "NULL label values with a labelled metric", "a wrong size does nothing; otherwise the process ends as above, unless the view needs no values")
ZEL_REPORT_ROW(DESERIALIZE_SIZE, MISUSE, "metric", "zel_stats_deserializev", 825, "a buffer size other than the image size", "nothing")
ZEL_REPORT_ROW(DESERIALIZE_TYPE_TAG, MISUSE, "metric", "zel_stats_deserializev", 826, "an image whose type tag is not the metric's type", "the value is taken anyway")
ZEL_REPORT_ROW(START_NO_RUNTIME, MISUSE, "prometheus", "zel_prometheus_start", 317, "no runtime on the calling thread (`zel_runtime_init` not called)", "returns -EINVAL")
ZEL_REPORT_ROW(START_ALREADY, MISUSE, "prometheus", "zel_prometheus_start", 318, "an endpoint started already", "returns -EALREADY")
ZEL_REPORT_ROW(FREE_SCRAPES_LEFT, MISUSE, "prometheus", "zel_prometheus_free", 359, "scrapes still counted on the endpoint", "see 360; the object is kept (not freed) while coroutines hold it")
ZEL_REPORT_ROW(FREE_NOT_STOPPED, MISUSE, "prometheus", "zel_prometheus_free", 360, "an endpoint not stopped", "it is stopped first, then freed")
ZEL_REPORT_ROW(START_THREAD_RUNNING, MISUSE, "prometheus", "zel_prometheus_start_thread", 370, "an endpoint thread started while one runs, or in a process that has a runtime already", "returns -EALREADY; no thread is left")
ZEL_REPORT_ROW(STOP_THREAD_ON_ITSELF, MISUSE, "prometheus", "zel_prometheus_stop_thread", 371, "`zel_prometheus_stop_thread` called on the endpoint's own thread (from a collector, say)", "nothing: the thread keeps serving")
ZEL_REPORT_ROW(BUILTIN_NO_PROCESS, MISUSE, "builtin", "zel_stats_enable_builtin_ex", 313, "NULL process object (no runtime on the thread, for `zel_stats_enable_builtin`)", "nothing")
ZEL_REPORT_ROW(BUILTIN_AGAIN, MISUSE, "builtin", "zel_stats_enable_builtin_ex", 314, "a second call in the process, also after the set's teardown", "nothing")
ZEL_REPORT_ROW(MALLOC_METRICS_NO_PROCESS, MISUSE, "builtin", "zel_stats_enable_detailed_malloc_ex", 565, "as 313", "nothing")
ZEL_REPORT_ROW(MALLOC_METRICS_AGAIN, MISUSE, "builtin", "zel_stats_enable_detailed_malloc_ex", 566, "as 314", "nothing")
ZEL_REPORT_ROW(PERF_RATE_BACKWARDS, MISUSE, "zel_perfcounters", "zel_perfcounter_up_rate", 10, "`total` below `last`", "the difference wraps as unsigned and is taken as the delta")
ZEL_REPORT_ROW(PERF_NAME_TOO_LONG, MISUSE, "zel_perfcounters", "zel_perfcounter_put_mem_stat_named", 66, "a name of 256 bytes or more", "the record holds the name cut to its length modulo 256")
ZEL_REPORT_ROW(OWNER_ONLY_CALL, MISUSE, "threads", "owner_only", 1, "`zel_stats_hist_get_refv` called on a thread other than the registry's owner: the references it gives are the owner's live counts, which no other thread may read while the owner updates them; one log line names the call and says to use `zel_stats_hist_getv` there", "nothing; it gives NULL and 0 slots")
ZEL_REPORT_ROW(SHARD_CELL_OOM, MISUSE, "threads", "shard_cell", 2, "not a misuse: memory ran out for a worker thread's cell of a series, or for a copy of an exemplar it hands on", "the update is lost (for an exemplar: the exemplar alone); reported once per thread")
ZEL_REPORT_ROW(RUNTIME_NOT_OWNER, MISUSE, "threads", "stats_claim_role", 3, "a thread with a runtime uses the library while another thread still owns the registry: the owner's thread ended without shutting its runtime down", "this thread updates through its shard; calls that need the owner wait for that owner's loop")
ZEL_REPORT_ROW(CHILDREN_COUNT_NEGATIVE, INVARIANT, "metric", "drop_with_lvs", 721, "the children count of a metric went below 0", "nothing more")
ZEL_REPORT_ROW(CHILDREN_UNCHAINED, INVARIANT, "metric", "free_metric_labeled", 653, "children counted that were not in the chains", "the metric is freed")
ZEL_REPORT_ROW(OBSERVE_SLOT_PAST_COUNTS, INVARIANT, "metric", "observe", 534, "a bucket slot past the counts", "the sum takes the value, no bucket counts it")
ZEL_REPORT_ROW(WRITE_DESCRIPTION_TYPE, INVARIANT, "prometheus", "serialize_description", 52, "a registered record of no known type", "no help and type lines")
ZEL_REPORT_ROW(WRITE_CHILD_REGISTERED, INVARIANT, "prometheus", "serialize_metric", 169, "a child record in the registry", "skipped in the scrape")
ZEL_REPORT_ROW(WRITE_LABELED_TYPE, INVARIANT, "prometheus", "serialize_metric", 173, "a labelled record of no known type", "skipped in the scrape (then 174)")
ZEL_REPORT_ROW(WRITE_LABELED_NO_WRITER, INVARIANT, "prometheus", "serialize_metric", 174, "a labelled record without a writer", "skipped in the scrape")
ZEL_REPORT_ROW(WRITE_PLAIN_TYPE, INVARIANT, "prometheus", "serialize_metric", 180, "a plain record of no known type", "skipped in the scrape (then 181)")
ZEL_REPORT_ROW(WRITE_PLAIN_NO_WRITER, INVARIANT, "prometheus", "serialize_metric", 181, "a plain record without a writer", "skipped in the scrape")
ZEL_REPORT_ROW(FATAL_LVS_MISSING, FATAL, "metric", "fill_lvs_array", 339, "", "")
ZEL_REPORT_ROW(FATAL_NOT_A_METRIC, FATAL, "metric", "zel_stats_free_metricv", 757, "", "")
// clang-format on
