#pragma once

#include <cstdint>

#include "ByteSource.h"
#include "StreamCount.h"

// The printer-language counters, one file each. Every counter takes the
// stream from the first byte of its language (after any PJL header, which
// Pjl.h reads), stops at the stream's end or at a Universal Exit Language
// (ESC%-12345X), keeps no state between calls, and never throws: a stream it
// cannot count gives pages -1 and the reason. Any thread.

// PDF through libqpdf, from `offset` in `fd` (a PDF may follow a PJL header
// or a few stray bytes), read with pread() only: the descriptor's offset is
// neither used nor moved. Its page tree is walked: loops, trees too deep or
// too large and a /Count past kMaxPages are reported; a page standing in two
// places counts twice, as it prints. pdftopdf's copies note is returned as
// copies from comments.
StreamCount CountPdf(int fd, uint64_t offset);
// PostScript: DSC page comments (embedded documents skipped); copies from
// NumCopies in setpagedevice, /#copies and pstops's copies block, page by
// page; %%Requirements numcopies and %RBINumCopies only say the copies were
// dealt with (copies from comments).
StreamCount CountPostScript(ByteSource& in);
// PWG raster and CUPS raster (every version): each page's header, its
// lines walked through without decoding them.
StreamCount CountRaster(ByteSource& in);
// Apple raster (URF): the page headers walked, the file header's count a
// hint only.
StreamCount CountAppleRaster(ByteSource& in);
// PCL 5 and PCL 3 (and the PCL-based host streams): escape sequences with
// their payloads skipped; a page ends at a form feed, ESC&l0H, or ESC E
// after marks. A UEL ends a PCL job; PJL and a further PCL job after it are
// counted too (HP's drivers send ESC E and a UEL before their PJL).
StreamCount CountPcl(ByteSource& in);
// PCL XL (PCL 6) and its JetReady variant: the binary token stream,
// BeginPage/EndPage and PageCopies.
StreamCount CountPclXl(ByteSource& in);
// Epson: ESC/P (9 and 24 pin), ESC/P2 and ESC/P-R, with or without their EJL
// and remote-mode framing.
StreamCount CountEpson(ByteSource& in);
// ZjStream (foo2zjs): its chunks' start- and end-page records.
StreamCount CountZjStream(ByteSource& in);
// SPL2/QPDL (splix): its page records.
StreamCount CountSpl2(ByteSource& in);
// XQX (foo2xqx): its start- and end-page records.
StreamCount CountXqx(ByteSource& in);
// DDST (foo2ddst), from the job's first byte: its pages are PJL lines.
StreamCount CountDdst(ByteSource& in);
