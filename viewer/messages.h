// The program's own messages, in UTF-8, as the library's are in
// tiff/messages.h. The texts are part of the interface: byte for byte,
// blanks and half-width katakana included.
#pragma once

#ifndef KARUVIS_VERSION
// This is a fallback for builds that don't set the macro. A replacement must also be a string
// literal, because kBanner joins it to its neighbouring literals at compile time.
#define KARUVIS_VERSION "1.53"
#endif

// ---- Front end --------------------------------------------------------------

inline constexpr char kBanner[] =
    "KARUVIS Version " KARUVIS_VERSION "  TIFF image viewer for 16-colour VGA  (C) KARUVIS developers\n";

// --help: what a Linux user looks for, in English (the usage below stays the
// DOS program's own).
inline constexpr char kHelp[] =
    "Usage: karuvis [OPTION]... FILE[.tif] [OPTION]...\n"
    "Show a TIFF image on an emulated 16-colour 640x480 VGA screen (in a window,\n"
    "in the terminal or as a file), or print a report on the file's structure.\n"
    "Options and FILE come in any order; option letters may be upper or lower\n"
    "case. A FILE without an extension gets .TIF.\n"
    "\n"
    "  -i[n]         print the report instead of showing the image:\n"
    "                  n = 0 the TIFF class, 1 class and tags (default),\n"
    "                  2 also the position and size of every strip\n"
    "  -m[n]         show the image (the default action):\n"
    "                  n = 0 16 grey levels, 1 fixed palette, ordered dither\n"
    "                  (default), 2 two passes with a palette for this image\n"
    "                  (configuration file NAME.CFG next to NAME.TIF)\n"
    "  -g[n|-]       CRT gamma of the display (default 2.2); -g- no correction\n"
    "  -nc[-]        do not centre a small image (-nc- centres again)\n"
    "  -En           error limit of the -m2 error diffusion\n"
    "  -V            print the library version and stop (status 1)\n"
    "      --page=N  show, or with -i report, the N-th image of a multi-page\n"
    "                file (N from 1)\n"
    "      --decode=all  also show what the DOS viewer refused: tiles, Deflate,\n"
    "                Group 4 and 2-D Group 3 fax, JPEG, YCbCr, 12- and 16-bit\n"
    "                samples (the report is the same with or without it)\n"
    "      --help    show this help and exit\n"
    "      --version show the program and library versions and exit\n"
    "\n"
    "Environment:\n"
    "  KARUVIS_VIDEO       where the screen goes: window, kitty, sixel, blocks,\n"
    "                      png:PATH, tiff:PATH (PATH - for standard output) or\n"
    "                      none; unset: a window on a desktop, else in the\n"
    "                      terminal (kitty, sixel or blocks, as it answers), else\n"
    "                      png:NAME.png (NAME-1.png, ... when that exists)\n"
    "  KARUVIS_KEYS        keys of a headless run: DOS codes CODE or CODE@N,\n"
    "                      comma-separated (27 Escape, 13 Enter)\n"
    "  KARUVIS_TIFF_ORDER  byte order of the tiff: file: ii (default) or mm\n"
    "  KARUVIS_SCALE       zoom of the window, 1 to 8\n"
    "  KARUVIS_CHARSET     encoding of the messages: sjis or utf-8\n"
    "  TIFF_TEMP, TMP      prefix of the strip temp file (end a directory with /)\n"
    "\n"
    "Exit status:\n"
    "  0    the report was printed or the whole image was shown (also --help,\n"
    "       --version)\n"
    "  1    the usage, an option error, no file name, -V\n"
    "  2    a faulty -m2 configuration file\n"
    "  255  the file could not be opened, read or shown, the page does not\n"
    "       exist, Escape stopped the display, KARUVIS_VIDEO names no backend,\n"
    "       or the report or the screen file could not be written\n"
    "\n"
    "Examples:\n"
    "  karuvis -i2 photo.tif                   the report with strip positions\n"
    "  KARUVIS_VIDEO=png:out.png karuvis -m2 --page=2 fax\n"
    "                                          page 2 of fax.TIF into out.png\n";

// AnswerCommandLine prints this when there are no arguments and adds the newline to each entry, so
// the entries carry none. Its loop takes the length from the array, so a line can be added without
// changing a count.
inline constexpr const char* kUsage[] = {
    "usage : KARUVIS {-opt} filename[.tif] {-opt}",
    "  opt > -i[n]   TIFF情報表示",
    "                n: 0 TIFF Class表示",
    "                   1 TIFF Class+TAG情報表示(ﾃﾞﾌｫﾙﾄ)",
    "                   2 TIFF Class+TAG+ﾌｧｲﾙ位置情報表示",
    "        -m[n]   表示画面ﾓｰﾄﾞ指示",
    "                n: 0 16階調ｸﾞﾚｰｽｹｰﾙで表示",
    "                   1 1pass 簡易減色表示(ﾃﾞﾌｫﾙﾄ)",
    "                   2 2pass 減色表示",
    "        -g[n|-] γ補正値設定",
    "                n: CRTのγ値(ﾃﾞﾌｫﾙﾄ=2.2)",
    "                '-'付加で補正解除",
    "        -nc[-]  ｾﾝﾀﾘﾝｸﾞ抑制",
    "                '-'付加で抑制解除",
};

// Reached when every option parsed but none of the arguments was a name, as with "karuvis -m2".
// The exit status is 1.
inline constexpr char kMsgNoFileName[] = "処理ﾌｧｲﾙ名を指定してください\n";
// The option as given (-%s), or its letter and its value (-%c%s).
inline constexpr char kFmtBadOption[] = "ｵﾌﾟｼｮﾝ -%s の指定が間違っています\n";
// The letter comes from the parser's case label, so it shows in upper case: -m7 is reported as
// -M7.
inline constexpr char kFmtBadOptionValue[] = "ｵﾌﾟｼｮﾝ -%c%s の指定が間違っています\n";
// The numbers are unpacked from one word, with the first above bit 16 and then two of eight bits:
// 0x010203 prints as 1.2.3.
inline constexpr char kFmtLongVersion[] = "karuvis %s\nMORAVEX library %u.%u.%u\n";
// The last %s is the plural ending, empty for exactly one image. PageExists prints this only after
// a successful count below the page asked for.
inline constexpr char kFmtNoSuchPage[] = "karuvis: %s: there is no page %u, the file has %ld image%s\n";
inline constexpr char kMsgCannotWriteStdout[] = "karuvis: cannot write to standard output\n";
// The reason comes from errno, which FinishRun clears before flushing so that an older error
// cannot be named here.
inline constexpr char kFmtCannotWriteReportWhy[] = "karuvis: cannot write the report to standard output: %s\n";
// Used when no reason is known: the flush worked but an earlier write had marked the stream, or it
// failed and left errno at zero.
inline constexpr char kMsgCannotWriteReport[] = "karuvis: cannot write the report to standard output\n";

// ---- Configuration file of mode 2 (each fault is followed by its line) -------

inline constexpr char kMsgTableFault[] = "Configファイルの補正テーブル異常。";
// Both coordinates must lie in 0 to 255 and x must rise from point to point. FillSegment divides
// by the difference in x.
inline constexpr char kMsgTableValueFault[] = "Configファイルの補正テーブル値異常。";
// The number indexes the sixteen entries of g_correction, so "table 16" ends here.
inline constexpr char kMsgTableNumberFault[] = "Configファイルの補正テーブル番号異常。";
// A non-null level pointer marks a table as taken, so the second header faults before its points
// are read.
inline constexpr char kMsgTableTwice[] = "Configファイルの補正テーブル重複指定。";
// Once a table has begun, a parameter line such as "-s1" ends here, even after endtbl.
inline constexpr char kMsgUnreadableLine[] = "Configファイルの解析不能行発見。";
// For lines starting with '-' or '/'. "-m20" ends here because M accepts 8 to 16.
inline constexpr char kMsgParameterFault[] = "Configファイルのパラメタエラー。";
// The same failures without the prefix, so a known parameter out of range, "m20", gets this text
// too.
inline constexpr char kMsgUnknownParameter[] = "Configファイルに解析不能パラメタ。";
// There is no line to show at the end of the file, so this bypasses Fault and needs its own
// newline.
inline constexpr char kFmtNoEndTable[] = "対応するendtblが発見できなかった(%d番)。\n";
inline constexpr char kMsgNoMemTable[] = "メモリー不足です（補正テーブル）。\n";
// The second %s is one of the two predicates below, which must complete the sentence.
inline constexpr char kFmtConfigRefused[] = "karuvis: the configuration file %s %s\n";
inline constexpr char kMsgConfigNotRegular[] = "is not a regular file";
// Keep this in step with kConfigMax. A file of exactly 1048576 bytes is still accepted.
inline constexpr char kMsgConfigTooLarge[] = "is larger than 1 MiB";

// ---- Colour reduction -------------------------------------------------------

inline constexpr char kFmtColoursUsed[] = "4096色中%d色使用。うち対象%d色、";
inline constexpr char kFmtFrequent[] = "多頻度%d色\n";
// Takes two counts, where the text above takes one.
inline constexpr char kFmtFrequentAndMain[] = "多頻度%d色、主構成%d色\n";
inline constexpr char kMsgTooManyColours[] = "このデータはパスなの。\n";
inline constexpr char kFmtPaletteMade[] = "パレット構成：主 = %d色、副 = %d色\n";
