// The TIFF values the library and its users compare against, by name: tag
// ids, data types, compressions, photometric interpretations, planar
// configurations, the open modes of TiffOpen and the option bits of
// SetConvertOptions.
#pragma once
#include <cstdint>

// ---- Tag ids --------------------------------------------------------------
constexpr uint16_t kTagNewSubfileType = 254;
constexpr uint16_t kTagSubfileType = 255;
constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagBitsPerSample = 258;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagPhotometric = 262;
constexpr uint16_t kTagFillOrder = 266;
constexpr uint16_t kTagDocumentName = 269;
constexpr uint16_t kTagImageDescription = 270;
constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagModel = 272;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagRowsPerStrip = 278;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagMinSampleValue = 280;
constexpr uint16_t kTagMaxSampleValue = 281;
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagYResolution = 283;
constexpr uint16_t kTagPlanarConfig = 284;
constexpr uint16_t kTagT4Options = 292;
constexpr uint16_t kTagT6Options = 293;
constexpr uint16_t kTagResolutionUnit = 296;
constexpr uint16_t kTagSoftware = 305;
constexpr uint16_t kTagDateTime = 306;
constexpr uint16_t kTagArtist = 315;
constexpr uint16_t kTagHostComputer = 316;
constexpr uint16_t kTagPredictor = 317;
constexpr uint16_t kTagColorMap = 320;
constexpr uint16_t kTagTileWidth = 322;
constexpr uint16_t kTagTileLength = 323;
constexpr uint16_t kTagTileOffsets = 324;
constexpr uint16_t kTagTileByteCounts = 325;
constexpr uint16_t kTagExtraSamples = 338;
constexpr uint16_t kTagSampleFormat = 339;
constexpr uint16_t kTagJpegTables = 347;
constexpr uint16_t kTagYCbCrCoefficients = 529;
constexpr uint16_t kTagYCbCrSubsampling = 530;
constexpr uint16_t kTagReferenceBlackWhite = 532;
constexpr uint16_t kTagJpegProc = 0x200;
constexpr uint16_t kTagCopyright = 33432;

// ---- Data types (TIFF 6.0) ------------------------------------------------
constexpr uint16_t kTypeByte = 1;
constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;
constexpr uint16_t kTypeSByte = 6;
constexpr uint16_t kTypeUndefined = 7;
constexpr uint16_t kTypeSShort = 8;
constexpr uint16_t kTypeSLong = 9;
constexpr uint16_t kTypeSRational = 10;
constexpr uint16_t kTypeFloat = 11;
constexpr uint16_t kTypeDouble = 12;

// ---- Compression ----------------------------------------------------------
constexpr uint16_t kCompressionUnset = 0;       // no tag read (or set) yet
constexpr uint16_t kCompressionNone = 1;
constexpr uint16_t kCompressionCcittRle = 2;    // 1-D Modified Huffman
constexpr uint16_t kCompressionGroup3 = 3;      // T.4
constexpr uint16_t kCompressionGroup4 = 4;      // T.6
constexpr uint16_t kCompressionLzw = 5;
constexpr uint16_t kCompressionOldJpeg = 6;
constexpr uint16_t kCompressionJpeg = 7;
constexpr uint16_t kCompressionDeflate = 8;
constexpr uint16_t kCompressionCcittRleWord = 32771;
constexpr uint16_t kCompressionPackBits = 32773;
constexpr uint16_t kCompressionDeflateOld = 32946;

// ---- Photometric interpretation -------------------------------------------
constexpr uint16_t kPhotometricWhiteIsZero = 0;
constexpr uint16_t kPhotometricBlackIsZero = 1;
constexpr uint16_t kPhotometricRgb = 2;
constexpr uint16_t kPhotometricPalette = 3;
constexpr uint16_t kPhotometricMask = 4;
constexpr uint16_t kPhotometricSeparated = 5;   // CMYK
constexpr uint16_t kPhotometricYCbCr = 6;
constexpr uint16_t kPhotometricCieLab = 8;
// The largest value the library knows the colour samples of.
constexpr uint16_t kPhotometricLastKnown = kPhotometricCieLab;
// No standard gives it; an image that says it is never read directly from
// the file, always through strip memory.
constexpr uint16_t kPhotometricUnread14 = 14;

// ---- Planar configuration, fill order, predictor --------------------------
constexpr uint16_t kPlanarContig = 1;
constexpr uint16_t kPlanarSeparate = 2;
constexpr uint16_t kFillMsbFirst = 1;
constexpr uint16_t kFillLsbFirst = 2;
constexpr uint16_t kPredictorNone = 1;
constexpr uint16_t kPredictorHorizontal = 2;

// ---- T4Options and T6Options bits ----------------------------------------
constexpr uint32_t kT4TwoDimensional = 0x1;
constexpr uint32_t kT4Uncompressed = 0x2;
constexpr uint32_t kT4FillBits = 0x4;   // EOL codes end on a byte boundary
constexpr uint32_t kT6Uncompressed = 0x2;

// ---- Open modes of TiffOpen -----------------------------------------------
// The low nibble is the kind; the bits above are options of mode 2.
constexpr uint16_t kOpenKindMask = 0x0F;
constexpr uint16_t kOpenRead = 1;     // an existing file, read only
constexpr uint16_t kOpenCreate = 2;   // a new file, written
constexpr uint16_t kOpenUpdate = 3;   // an existing file, read and written
// As bits of the kind: set in both modes that read (1, 3) or that write (2, 3).
constexpr uint16_t kOpenReads = 0x01;
constexpr uint16_t kOpenWrites = 0x02;
constexpr uint16_t kOpenDirAtEnd = 0x20;        // directory after the image, header patched at close
constexpr uint16_t kOpenDirAfterHeader = 0x40;
constexpr uint16_t kOpenMotorola = 0x80;

// ---- Option bits of SetConvertOptions -------------------------------------
// Each asks for the palette index of a pixel instead of its colour, for the
// classes of that depth.
constexpr uint16_t kConvertIndexBilevel = 0x01;
constexpr uint16_t kConvertIndexTwoBit = 0x02;
constexpr uint16_t kConvertIndexFourBit = 0x08;
constexpr uint16_t kConvertIndexEightBit = 0x10;
constexpr uint16_t kConvertQueryOnly = 0xFFFF;   // SetConvertOptions only returns the word
