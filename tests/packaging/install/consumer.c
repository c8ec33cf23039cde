/* Links the installed library from C: a counter, two additions, its value,
 * and a walk over the registered metrics with the installed list helpers. */
#include <stdio.h>

#include <zel_list.h>
#include <zel_stats.h>

int main(void)
{
	zel_stats_metric *m = zel_stats_new_counter_v("install_check_total",
	                                              "Checks of the installed tree.", NULL);
	zel_stats_addv(m, NULL, 2);
	zel_stats_addv(m, NULL, 3);
	int registered = 0;
	struct zel_list_head *pos;
	zel_list_for_each(pos, &zel_stats_metrics)
		registered++;
	printf("counter %g registered %d\n", zel_stats_getv(m, NULL), registered);
	zel_stats_free_metricv(m, NULL);
	return 0;
}
