// corvel's way out to the report channel: the process-wide ProcReporter,
// created on first use.
#ifndef TERNIX_CORVEL_CHANNEL_H
#define TERNIX_CORVEL_CHANNEL_H

class ProcReporter;

// ProcReporter::instance, creating it when still null. Threads racing on
// the first use agree on one reporter (compare-and-exchange; the loser's is
// deleted). Allocates on first use; any thread, not in a signal handler.
ProcReporter* corvel_reporter();

#endif  // TERNIX_CORVEL_CHANNEL_H
