/* ZKM410 download plug-in: every result code the library returns or passes
 * on, once.
 *
 * Below the host interface every step answers a 32-bit code, 0 for success,
 * and the first failing step's code passes upward unchanged: it is what
 * ZkmLastResult answers for a port, and ZkmDescribeResult gives its text.
 * ZkmLastResultName names the row the library raised, ZkmLastResultDetail
 * the exchange that failed and what was seen.
 *
 * One row per meaning: name, code, class, the step it comes from, what it
 * means, and what the operator does about it. Some numbers mean different
 * things in different steps (4007, 4008 and 4014 are each raised by several
 * writers, and 1 to 3 are the port's answers), and some steps raise one number
 * for causes of different classes (the line, the phone, the package): such a
 * number has one row per step and cause, each under its own name. No meaning
 * has two names. The library always says which row it raised.
 *
 * The class says where the cause lies:
 *   line     the line or cable: a drop, silence, an unplugged phone, noise
 *   phone    the phone itself: refused blocks, reserve used up, wrong chip or agent
 *   package  the firmware package
 *   station  the station's own set-up (the plug-in as installed)
 *
 * Step-internal answers that never leave their step are not listed: the Boot
 * ROM echo answers (write failed, read failed, echo differs) end in the stage's
 * own codes below, and the NFB layout commands' sub-step numbers end in 4007
 * or 4008.
 *
 * "The silence bound": a wait that repeats reads until a byte arrives gives
 * up when nothing at all has arrived for 60 s (scaled with the pause scale,
 * never under 5 s). "The stage bound": a wait that is answered but never gets
 * what it needs (the handshake, the power key's ready wait, a packet asked for
 * again and again) gives up after the same time. Either ends its step with
 * that step's code; the detail names the bound in force.
 *
 * ZKM_RESULT_ROWS(X) calls X(name, code, class, step, meaning, remedy) for
 * every row; ZKM_RESULT_CODES(X) calls X(name, code, step, meaning), for tools
 * built against the four-column table. ZkmResultCode names every row. */
#ifndef ZKM410_RESULTS_H
#define ZKM410_RESULTS_H

/* clang-format off */
#define ZKM_RESULT_TABLE_(X, A)                                                                                         \
  /* The port operations (serial COM port or TCP bridge); 0 is also every step's success. */                          \
  A(X, PORT_OK, 0, "line", "any step", "success",                                                                       \
    "Nothing: the step or the whole download succeeded.")                                                             \
  A(X, PORT_TIMEOUT, 1, "line", "port", "a read brought nothing in time",                                              \
    "Seen inside a step only; the step ends with its own code. Check the cable if it shows.")                         \
  A(X, PORT_NOT_SENT, 2, "line", "port", "a write could send nothing in time",                                         \
    "Seen inside a step only. Check the cable and the USB hub or bridge of the port.")                                \
  A(X, PORT_ERROR, 3, "line", "port", "the line failed or is gone (phone unplugged, bridge closed)",                   \
    "Check the cable, the USB hub and, in bridge mode, the bridge of the port; replug the phone.")                    \
  /* Boot ROM stage, inside Connect. */                                                                               \
  A(X, BROM_NO_IMAGE, 1002, "station", "Boot ROM stage", "no Download Agent image to send",                            \
    "The plug-in was built without its Download Agent: stop the station and reinstall the plug-in.")                  \
  A(X, BROM_SET_TIMEOUTS_FAILED, 1012, "line", "Boot ROM stage", "setting the port timeouts after the handshake failed", \
    "Replug the phone; if the port keeps failing, check its serial adapter or bridge.")                               \
  A(X, BROM_SEND_DA_FAILED, 2004, "line", "Boot ROM stage",                                                            \
    "sending a Download Agent image or its checksum failed: not sent, not echoed, or the Boot ROM stayed silent",      \
    "Replug the phone and check the cable.")                                                                          \
  A(X, BROM_DA_CHECKSUM_MISMATCH, 2004, "phone", "Boot ROM stage",                                                     \
    "the Boot ROM's checksum of a Download Agent image differs from the image's",                                     \
    "Replug the phone and check the cable; the same phone failing again: retire the phone.")                          \
  A(X, BROM_DA_IMAGE_UNSENDABLE, 2004, "station", "Boot ROM stage",                                                    \
    "a Download Agent image of odd length cannot be announced in 16-bit words; nothing of it was sent",               \
    "The plug-in carries a damaged Download Agent: stop the station and reinstall the plug-in.")                      \
  A(X, BROM_LINE_CLOSED, 2005, "line", "Boot ROM handshake",                                                           \
    "the line closed before a single byte of the handshake came back (a port scan, a bridge restarting, no phone)",   \
    "Nothing if no phone was plugged in; else check the port's bridge and cable and replug the phone.")               \
  A(X, BROM_HANDSHAKE_FAILED, 2005, "line", "Boot ROM handshake",                                                      \
    "a handshake byte could not be written, or the line went away during the handshake",                              \
    "Replug the phone and check the cable.")                                                                          \
  A(X, BROM_HANDSHAKE_SILENT, 2005, "line", "Boot ROM handshake", "the Boot ROM stayed silent (the silence bound)",      \
    "Replug the phone (switched off, so its Boot ROM answers) and check the cable.")                                  \
  A(X, BROM_HANDSHAKE_NO_SYNC, 2005, "line", "Boot ROM handshake",                                                     \
    "bytes came, but never the handshake's answers in order (the stage bound): noise on the line",                    \
    "Check the cable, the USB hub and the bridge of the port; replug the phone.")                                     \
  A(X, BROM_JUMP_FAILED, 2007, "line", "Boot ROM stage", "the jump to the Download Agent was not echoed",               \
    "Replug the phone; the same phone failing again: retire the phone.")                                              \
  A(X, BROM_WRITE16_FAILED, 2009, "line", "Boot ROM stage", "a 16-bit register write (watchdog off) failed",            \
    "Replug the phone; the same phone failing again: retire the phone.")                                              \
  A(X, BROM_READ16_FAILED, 2010, "line", "Boot ROM stage", "a 16-bit register read failed",                             \
    "Replug the phone; the same phone failing again: retire the phone.")                                              \
  A(X, BROM_POWER_KEY_FAILED, 2026, "line", "Boot ROM stage", "a register access while latching the power key failed", \
    "Replug the phone; the same phone failing again: retire the phone.")                                              \
  A(X, BROM_RTC_BUSY, 2026, "phone", "Boot ROM stage",                                                                  \
    "the phone's clock stayed busy while latching the power key (the stage bound)",                                   \
    "Replug the phone; the same phone failing again: retire the phone.")                                              \
  /* Connection to the Download Agent, first step of Download. */                                                     \
  A(X, DA_WRONG_CHIP, 1016, "phone", "agent connection", "the phone's baseband chip is not the expected one (0x85)",   \
    "Not a ZKM410 board: set the phone aside for the right station.")                                                 \
  A(X, DA_WRONG_VERSION, 4003, "phone", "agent connection", "the Download Agent has the wrong version",                \
    "Replug the phone; every phone failing here: the plug-in carries the wrong Download Agent, reinstall it.")        \
  A(X, DA_CONNECT_FAILED, 4004, "line", "agent connection",                                                            \
    "no ready byte, a read or write failed, a wrong answer, or the agent stayed silent (the silence bound)",           \
    "Replug the phone and check the cable; the same phone failing again: retire the phone.")                          \
  /* NOR path (complete, never taken by this plug-in) and the closing watchdog command. */                            \
  A(X, NOR_MEMORY_MAP_FAILED, 4007, "line", "NOR memory map", "the memory map was not sent or not acknowledged",       \
    "Not used by this station (the NOR path is never taken); report it.")                                             \
  A(X, NOR_DOWNLOAD_FAILED, 4008, "line", "NOR image download",                                                        \
    "a write or read failed, a wrong acknowledgement, or the agent stayed silent (the silence bound)",                 \
    "Not used by this station (the NOR path is never taken); report it.")                                             \
  A(X, NOR_CHECKSUM_REFUSED, 4009, "phone", "NOR image download", "the agent did not accept an image checksum",        \
    "Not used by this station (the NOR path is never taken); report it.")                                             \
  A(X, WATCHDOG_FAILED, 4012, "line", "watchdog command", "the watchdog command failed (the download ignores it)",     \
    "Nothing: the download still counts; the phone may need its power button to restart.")                            \
  /* Bootloader and NFB writers. */                                                                                   \
  A(X, BOOTLOADER_IMAGE_UNUSABLE, 4014, "package", "bootloader",                                                       \
    "a bootloader image without its image header or its type-1 sub-header; nothing was sent",                         \
    "The package's bootloader is damaged: check the package with zkm-pkg info and rebuild it.")                       \
  A(X, BOOTLOADER_FAILED, 4014, "line", "bootloader",                                                                  \
    "a step of the bootloader exchange failed or was answered wrong, or the agent stayed silent (the silence bound)",  \
    "Replug and flash again and check the cable; the same phone failing again: retire the phone.")                    \
  A(X, BOOTLOADER_CHECKSUM_NOT_SENT, 4008, "line", "bootloader", "a packet's checksum could not be sent",               \
    "Check the cable and replug the phone.")                                                                          \
  A(X, IMAGE_PACKET_STOPPED, 4014, "phone", "bootloader or NFB images", "the agent stopped a packet with 0xA5 or 0x96", \
    "Replug and flash again; the same phone failing again: retire the phone.")                                        \
  A(X, NFB_IMAGE_UNUSABLE, 4008, "package", "NFB images",                                                              \
    "an NFB image without its image header or its layout sub-header; nothing was sent",                               \
    "The package's NFB images are damaged: check the package with zkm-pkg info and rebuild it.")                      \
  A(X, NFB_FAILED, 4008, "line", "NFB images",                                                                         \
    "a failed write, a failed or wrong acknowledgement, or the agent stayed silent (the silence bound)",               \
    "Replug and flash again and check the cable; the same phone failing again: retire the phone.")                    \
  A(X, NFB_AGENT_FAILED, 4007, "line", "NFB images",                                                                   \
    "the agent's code after a refused start could not be read, or the layout query failed",                           \
    "Replug and flash again; the same phone failing again: retire the phone.")                                        \
  A(X, NFB_HEADER_REFUSED, 4014, "package", "NFB images", "the agent refused an image's header block",                 \
    "Replug and flash again; every phone failing here: rebuild the package.")                                         \
  A(X, NFB_HEADER_UNANSWERED, 4014, "line", "NFB images",                                                              \
    "no answer came to an image's header block (the line dropped, or nothing came in time)",                          \
    "Replug and flash again and check the cable.")                                                                    \
  A(X, NFB_LAYOUT_MISMATCH, 3158, "package", "NFB images", "the phone's NAND layout differs from the image's",         \
    "The package is not for this phone's flash: check the package and rebuild it.")                                   \
  A(X, NFB_LAYOUT_ID_MISMATCH, 3166, "package", "NFB images", "the phone's layout identifier differs from the image's", \
    "The package is not for this phone's flash: check the package and rebuild it.")                                   \
  /* NAND block commands, used by the FS image writer. */                                                             \
  A(X, BLOCK_TRANSFER_FAILED, 9, "line", "block write", "a transfer packet of the block failed",                       \
    "Seen inside the FS image writer, which ends with 4008: see there.")                                              \
  A(X, BLOCK_CHECKSUM_MISMATCH, 12, "line", "block write", "the agent's checksum of the written block differs",         \
    "Seen inside the FS image writer, which ends with 4008: see there.")                                              \
  A(X, BLOCK_ERASE_FAILED, 3019, "line", "block erase",                                                                \
    "the erase failed or was answered wrong, or the agent stayed silent (the silence or the stage bound)",             \
    "Seen inside the FS image writer, which ends with 4008: see there.")                                              \
  A(X, BLOCK_ERASE_REFUSED, 3019, "phone", "block erase", "the agent reported that the erase failed",                  \
    "Seen inside the FS image writer, which ends with 4008: see there.")                                              \
  A(X, BLOCK_COMMAND_FAILED, 4007, "line", "block write",                                                              \
    "the command or a page could not be sent, the agent's code could not be read, or the agent stayed silent "        \
    "(the silence bound)",                                                                                            \
    "Seen inside the FS image writer, which ends with 4008: see there.")                                              \
  A(X, BLOCK_GEOMETRY_UNSENDABLE, 4007, "package", "block write",                                                      \
    "the page size is not 512 or 2048, or a block is no whole number of transfer groups",                             \
    "Seen inside the FS image writer, which ends with 4008: see there.")                                              \
  A(X, BLOCK_PACKET_NOT_SENT, 4008, "line", "block write",                                                             \
    "a transfer packet could not be sent, the agent stayed silent after it (the silence bound), or asked for it "     \
    "again past the stage bound",                                                                                     \
    "Seen inside the FS image writer, which ends with 4008: see there.")                                              \
  /* FS image writer. */                                                                                              \
  A(X, FS_OUT_OF_RESERVE, 3055, "phone", "FS image",                                                                   \
    "out of reserved blocks: a pool had no free block to replace a bad one",                                          \
    "The phone's flash is worn out: retire the phone.")                                                               \
  A(X, FS_WRITE_FAILED, 4008, "line", "FS image",                                                                      \
    "an erase or a block write failed on the line (dropped, garbled, or the agent stayed silent)",                    \
    "Replug and flash again and check the cable; the same phone failing again: retire the phone.")                    \
  A(X, FS_BLOCK_WRITE_REFUSED, 4008, "phone", "FS image",                                                              \
    "the agent refused an erase, or a block write with a code of its own other than 3044",                            \
    "Replug and flash again; the same phone failing again: retire the phone.")                                        \
  A(X, FS_GEOMETRY_UNUSABLE, 4008, "package", "FS image",                                                              \
    "the image's page geometry cannot be sent to the agent, or the agent refused it (3001)",                          \
    "The package does not fit this phone's flash: check the package and rebuild it.")                                 \
  A(X, FS_NO_TABLE_RECORD, 4057, "package", "FS image", "the image's table block has no record; nothing was sent",     \
    "The package's FS image is damaged: rebuild the package.")                                                        \
  A(X, FS_MALFORMED_IMAGE, 4058, "package", "FS image", "the image does not fit its own layout; nothing was sent",     \
    "The package's FS image is damaged: rebuild the package.")                                                        \
  /* Codes the Download Agent sends that the library acts on. */                                                      \
  A(X, AGENT_GEOMETRY_REFUSED, 3001, "package", "agent", "refused a block command's page geometry",                    \
    "The package does not fit this phone's flash: check the package; the download ends with 4008.")                   \
  A(X, AGENT_ERASE_IN_PROGRESS, 3021, "phone", "agent", "erase status: the erase is still running",                    \
    "Nothing: part of every erase.")                                                                                  \
  A(X, AGENT_BLOCK_REFUSED, 3044, "phone", "agent", "refused a NAND block (worn out); the FS writer takes a reserve block", \
    "Nothing on its own: the block is replaced; only 3055 (no reserve left) fails the phone.")                        \
  A(X, AGENT_RESEND_3061, 3061, "line", "agent", "asks for a NOR packet again",                                        \
    "Nothing on its own (NOR path only): the packet is sent again.")                                                  \
  A(X, AGENT_RESEND_3062, 3062, "line", "agent", "asks for a NOR packet again",                                        \
    "Nothing on its own (NOR path only): the packet is sent again.")                                                  \
  A(X, AGENT_RESEND_3063, 3063, "line", "agent", "asks for a NOR packet again",                                        \
    "Nothing on its own (NOR path only): the packet is sent again.")                                                  \
  A(X, AGENT_RESEND_3064, 3064, "line", "agent", "asks for a NOR packet again",                                        \
    "Nothing on its own (NOR path only): the packet is sent again.")                                                  \
  A(X, AGENT_RESEND_3065, 3065, "line", "agent", "asks for a NOR packet again",                                        \
    "Nothing on its own (NOR path only): the packet is sent again.")                                                  \
  A(X, AGENT_NO_NFB_LAYOUT, 3152, "phone", "agent", "has no NFB layout yet; the NFB writer sets it",                   \
    "Nothing: a new phone; the layout is set.")                                                                       \
  /* The library's own refusals, before anything is sent to the phone. */                                             \
  A(X, DOWNLOAD_REFUSED_NO_PACKAGE, 4100, "package", "download refused",                                               \
    "no firmware package loaded (missing, unreadable or rejected) or an image slot empty; nothing was sent",          \
    "Check the package (`zkm-pkg info FILE` gives the reason), rebuild it and restart the station.")
/* clang-format on */

#define ZKM_RESULT_ROW_ALL_(X, name, code, klass, step, meaning, remedy) X(name, code, klass, step, meaning, remedy)
#define ZKM_RESULT_ROW_CODE_(X, name, code, klass, step, meaning, remedy) X(name, code, step, meaning)
#define ZKM_RESULT_ROWS(X) ZKM_RESULT_TABLE_(X, ZKM_RESULT_ROW_ALL_)
#define ZKM_RESULT_CODES(X) ZKM_RESULT_TABLE_(X, ZKM_RESULT_ROW_CODE_)

#define ZKM_RESULT_ENUM_ROW(name, code, step, meaning) name = code,
enum ZkmResultCode { ZKM_RESULT_CODES(ZKM_RESULT_ENUM_ROW) };
#undef ZKM_RESULT_ENUM_ROW

#endif /* ZKM410_RESULTS_H */
