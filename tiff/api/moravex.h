// MORAVEX, the TIFF library of KARUVIS: everything a program built on it
// uses, in one include.
//
//   #include <moravex/moravex.h>
//   TIFFIMG* img = TiffOpen("photo.tif", 1);       // null: not there, or not TIFF
//   if (img && ClassifyImage(img, 1) > 0)          // 1: refuse what cannot be decoded
//     DecodeImage(img, DecodeOptions{}, on_row, ctx);   // on_row gets R, G, B rows
//   TiffClose(img);
//
// Messages go to the error-report hook (SetErrorReport); the default one
// writes them to standard error. The library serves one open handle at a
// time. examples/ has whole programs.
#pragma once

#include "tiff/tiffimg.h"
#include "tiff/classify.h"
#include "tiff/decode/decode_path.h"
#include "tiff/errors.h"
#include "tiff/ifd.h"
#include "tiff/report.h"
#include "tiff/tags.h"
#include "tiff/write/strip_writer.h"
#include "tiff/write/writer.h"
