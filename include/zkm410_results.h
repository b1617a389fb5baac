/* ZKM410 download plug-in: every result code the library returns or passes
 * on, once.
 *
 * Below the host interface every step answers a 32-bit code, 0 for success,
 * and the first failing step's code passes upward unchanged: it is what
 * ZkmLastResult answers for a port, and ZkmDescribeResult gives its text.
 *
 * One row per meaning: name, code, the step it comes from, and what it means.
 * Some numbers mean different things in different steps (4007, 4008 and 4014
 * are each raised by several writers, and 1 to 3 are the port's answers); such
 * a number has one row per step, each under its own name, and its description
 * names every step. No meaning has two names.
 *
 * Step-internal answers that never leave their step are not listed: the Boot
 * ROM echo answers (write failed, read failed, echo differs) end in the stage's
 * own codes below, and the NFB layout commands' sub-step numbers end in 4007
 * or 4008.
 *
 * "Stayed silent (60 s)": a wait that repeats reads until a byte arrives gives
 * up when nothing at all has arrived for 60 s (scaled with the pause scale,
 * never under 5 s) and ends its step with that step's code.
 *
 * ZKM_RESULT_CODES(X) calls X(name, code, step, meaning) for every row, so a
 * tool can build its own view of the table; ZkmResultCode names every row. */
#ifndef ZKM410_RESULTS_H
#define ZKM410_RESULTS_H

#define ZKM_RESULT_CODES(X)                                                                                        \
  /* The port operations (serial COM port or TCP bridge); 0 is also every step's success. */                       \
  X(PORT_OK, 0, "any step", "success")                                                                             \
  X(PORT_TIMEOUT, 1, "port", "a read brought nothing in time")                                                     \
  X(PORT_NOT_SENT, 2, "port", "a write could send nothing in time")                                                \
  X(PORT_ERROR, 3, "port", "the line failed or is gone (phone unplugged, bridge closed)")                          \
  /* Boot ROM stage, inside Connect. */                                                                            \
  X(BROM_NO_IMAGE, 1002, "Boot ROM stage", "no Download Agent image to send")                                      \
  X(BROM_SET_TIMEOUTS_FAILED, 1012, "Boot ROM stage", "setting the port timeouts after the handshake failed")      \
  X(BROM_SEND_DA_FAILED, 2004, "Boot ROM stage",                                                                   \
    "sending a Download Agent image or its checksum failed, or the Boot ROM's checksum differs")                   \
  X(BROM_HANDSHAKE_FAILED, 2005, "Boot ROM handshake",                                                             \
    "a handshake byte could not be written, the line is gone, or the Boot ROM stayed silent (60 s)")               \
  X(BROM_JUMP_FAILED, 2007, "Boot ROM stage", "the jump to the Download Agent was not echoed")                     \
  X(BROM_WRITE16_FAILED, 2009, "Boot ROM stage", "a 16-bit register write (watchdog off) failed")                  \
  X(BROM_READ16_FAILED, 2010, "Boot ROM stage", "a 16-bit register read failed")                                   \
  X(BROM_POWER_KEY_FAILED, 2026, "Boot ROM stage", "a register access while latching the power key failed")        \
  /* Connection to the Download Agent, first step of Download. */                                                  \
  X(DA_WRONG_CHIP, 1016, "agent connection", "the phone's baseband chip is not the expected one (0x85)")           \
  X(DA_WRONG_VERSION, 4003, "agent connection", "the Download Agent has the wrong version")                        \
  X(DA_CONNECT_FAILED, 4004, "agent connection",                                                                   \
    "no ready byte, a read or write failed, a wrong answer, or the agent stayed silent (60 s)")                    \
  /* NOR path (complete, never taken by this plug-in) and the closing watchdog command. */                         \
  X(NOR_MEMORY_MAP_FAILED, 4007, "NOR memory map", "the memory map was not sent or not acknowledged")              \
  X(NOR_DOWNLOAD_FAILED, 4008, "NOR image download",                                                               \
    "a write or read failed, a wrong acknowledgement, or the agent stayed silent (60 s)")                          \
  X(NOR_CHECKSUM_REFUSED, 4009, "NOR image download", "the agent did not accept an image checksum")                \
  X(WATCHDOG_FAILED, 4012, "watchdog command", "the watchdog command failed (the download ignores it)")            \
  /* Bootloader and NFB writers. */                                                                                \
  X(BOOTLOADER_FAILED, 4014, "bootloader",                                                                         \
    "an image without its type-1 sub-header, a failed or wrong step, or the agent stayed silent (60 s)")           \
  X(BOOTLOADER_CHECKSUM_NOT_SENT, 4008, "bootloader", "a packet's checksum could not be sent")                     \
  X(IMAGE_PACKET_STOPPED, 4014, "bootloader or NFB images", "the agent stopped a packet with 0xA5 or 0x96")        \
  X(NFB_FAILED, 4008, "NFB images",                                                                                \
    "an image without its layout sub-header, a failed write, a failed or wrong acknowledgement, or the agent "     \
    "stayed silent (60 s)")                                                                                        \
  X(NFB_AGENT_FAILED, 4007, "NFB images",                                                                          \
    "the agent's code after a refused start could not be read, or the layout query failed")                        \
  X(NFB_HEADER_REFUSED, 4014, "NFB images", "the agent did not acknowledge an image's header block")               \
  X(NFB_LAYOUT_MISMATCH, 3158, "NFB images", "the phone's NAND layout differs from the image's")                   \
  X(NFB_LAYOUT_ID_MISMATCH, 3166, "NFB images", "the phone's layout identifier differs from the image's")          \
  /* NAND block commands, used by the FS image writer. */                                                          \
  X(BLOCK_TRANSFER_FAILED, 9, "block write", "a transfer packet of the block failed")                              \
  X(BLOCK_CHECKSUM_MISMATCH, 12, "block write", "the agent's checksum of the written block differs")               \
  X(BLOCK_ERASE_FAILED, 3019, "block erase",                                                                       \
    "the erase failed, a wrong answer, the agent reported failure, or the agent stayed silent (60 s)")             \
  X(BLOCK_COMMAND_FAILED, 4007, "block write",                                                                     \
    "the command or a page could not be sent, the agent's code could not be read, the page size is not 512 "       \
    "or 2048, or the agent stayed silent (60 s)")                                                                  \
  X(BLOCK_PACKET_NOT_SENT, 4008, "block write",                                                                    \
    "a transfer packet could not be sent, or the agent stayed silent after it (60 s)")                             \
  /* FS image writer. */                                                                                           \
  X(FS_OUT_OF_RESERVE, 3055, "FS image", "out of reserved blocks: a pool had no free block to replace a bad one")  \
  X(FS_WRITE_FAILED, 4008, "FS image", "an erase or a block write failed (also: the agent stayed silent)")         \
  X(FS_NO_TABLE_RECORD, 4057, "FS image", "the image's table block has no record; nothing was sent")               \
  X(FS_MALFORMED_IMAGE, 4058, "FS image", "the image does not fit its own layout; nothing was sent")               \
  /* Codes the Download Agent sends that the library acts on. */                                                   \
  X(AGENT_GEOMETRY_REFUSED, 3001, "agent", "refused a block command's page geometry")                              \
  X(AGENT_ERASE_IN_PROGRESS, 3021, "agent", "erase status: the erase is still running")                            \
  X(AGENT_BLOCK_REFUSED, 3044, "agent", "refused a NAND block (worn out); the FS writer takes a reserve block")    \
  X(AGENT_RESEND_3061, 3061, "agent", "asks for a NOR packet again")                                               \
  X(AGENT_RESEND_3062, 3062, "agent", "asks for a NOR packet again")                                               \
  X(AGENT_RESEND_3063, 3063, "agent", "asks for a NOR packet again")                                               \
  X(AGENT_RESEND_3064, 3064, "agent", "asks for a NOR packet again")                                               \
  X(AGENT_RESEND_3065, 3065, "agent", "asks for a NOR packet again")                                               \
  X(AGENT_NO_NFB_LAYOUT, 3152, "agent", "has no NFB layout yet; the NFB writer sets it")                           \
  /* The library's own refusals, before anything is sent to the phone. */                                          \
  X(DOWNLOAD_REFUSED_NO_PACKAGE, 4100, "download refused",                                                         \
    "no firmware package loaded (missing, unreadable or rejected) or an image slot empty; nothing was sent")

#define ZKM_RESULT_ENUM_ROW(name, code, step, meaning) name = code,
enum ZkmResultCode { ZKM_RESULT_CODES(ZKM_RESULT_ENUM_ROW) };
#undef ZKM_RESULT_ENUM_ROW

#endif /* ZKM410_RESULTS_H */
