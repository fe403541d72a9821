/*
 * The single-producer ring: push reserves one slot through the AbstractFifo and copies the record
 * into whichever region it granted, while drainToLog reads every ready record, in up to two
 * contiguous runs, as log lines.
 */
#include "TransferLogQueue.h"

namespace vellora
{

void TransferLogQueue::push (const TransferLogEntry& entry) noexcept
{
    const auto scope = fifo.write (1);

    if (scope.blockSize1 > 0)
        entries[scope.startIndex1] = entry;
    else if (scope.blockSize2 > 0)
        entries[scope.startIndex2] = entry;
}

void TransferLogQueue::drainToLog()
{
    const auto scope = fifo.read (fifo.getNumReady());

    for (int i = 0; i < scope.blockSize1; ++i)
        log (formatTransferLogEntry (entries[scope.startIndex1 + i]));

    for (int i = 0; i < scope.blockSize2; ++i)
        log (formatTransferLogEntry (entries[scope.startIndex2 + i]));
}

} // namespace vellora
