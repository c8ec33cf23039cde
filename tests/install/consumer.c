/* Links the installed library from C: a counter, two additions, its value. */
#include <stdio.h>

#include <zel_stats.h>

int main(void)
{
	zel_stats_metric *m = zel_stats_new_counter_v("install_check_total",
	                                              "Checks of the installed tree.", NULL);
	zel_stats_addv(m, NULL, 2);
	zel_stats_addv(m, NULL, 3);
	printf("counter %g\n", zel_stats_getv(m, NULL));
	zel_stats_free_metricv(m, NULL);
	return 0;
}
