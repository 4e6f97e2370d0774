// Every message the library sends through the error-report hook, in UTF-8.
// The texts are part of the interface: byte for byte, blanks and half-width
// katakana included. Formats are filled into a local buffer first.
#pragma once

// Handle: open and close.
inline constexpr char kMsgNoMemHandle[] = "基本情報を格納するﾒﾓﾘが確保出来ません";
inline constexpr char kMsgNoMemStripInfo[] = "ｽﾄﾘｯﾌﾟ情報を格納するﾒﾓﾘが確保出来ません";
inline constexpr char kMsgBadOpenMode[] = "実装されてないｵｰﾌﾟﾝﾊﾟﾗﾒｰﾀが指定されました";
inline constexpr char kFmtNoSuchImage[] = "no image %u in this file (it holds %ld)";   // SetImageNumber
inline constexpr char kMsgNotTiff[] = "このﾌｧｲﾙはTIFFとして認識出来ません";
inline constexpr char kMsgNoMemIfdList[] = "IFDﾘｽﾄを格納するﾒﾓﾘが確保出来ません";   // TiffOpen, ReadIfd
inline constexpr char kMsgNoMemTagData[] = "Tag ﾃﾞｰﾀﾘｽﾄを格納するﾒﾓﾘが確保出来ません";
inline constexpr char kMsgNoByteOrderMark[] = "ﾊﾞｲﾄｵｰﾀﾞｰﾏｰｶが検出出来ません";
inline constexpr char kMsgHeaderNotWritten[] = "TIFFﾍｯﾀﾞ情報が出力できません";
inline constexpr char kMsgBadByteOrder[] = "未定義のﾊﾞｲﾄｵｰﾀﾞｰが指定されました";

// Directory.
inline constexpr char kFmtBadIfdPosition[] = "IFDの位置が誤っています( %08lX )";
inline constexpr char kMsgBadIfdStructure[] = "IFDの構造が誤っています";
inline constexpr char kMsgTagIdUnreadable[] = "Tag ID が読み込めません";
inline constexpr char kMsgTypeNotInRev6[] = "TIFF Rev6.0ではこのﾀｲﾌﾟは利用されていません";
inline constexpr char kFmtIdDataType[] = "ID %03x data type is %4x\n";          // ReadIfd

// Writer.
inline constexpr char kMsgInternalError[] = "内部処理にｴﾗｰが発生しました";
inline constexpr char kMsgNoMemColorMapBuffer[] = "ColorMapﾊﾞｯﾌｧが確保できません";
inline constexpr char kMsgTagNotWritten[] = "Tag が出力できません";
inline constexpr char kMsgColorMapNotWritten[] = "ColorMapが出力できません";
inline constexpr char kMsgNoMemTagDataCreate[] = "Tag ﾃﾞｰﾀﾘｽﾄを作成するﾒﾓﾘが確保出来ません";
inline constexpr char kMsgWriteFailed[] = "ﾌｧｲﾙへ書き出し出来ません";
inline constexpr char kMsgBadOutputLayout[] = "出力ﾌｧｲﾙの構成が異常です";
inline constexpr char kMsgTagImgNotFreed[] =
    "未解放のTAGIMG構造体が存在します。ﾌﾟﾛｸﾞﾗﾑを確認してください";

// Colour lookup tables.
inline constexpr char kMsgNoColorMap[] = "ColorMapは登録されてません";
inline constexpr char kMsgCannotDisplay[] = "この形式のﾃﾞｰﾀは表示出来ません";
inline constexpr char kMsgColorMapUnreadable[] = "ColorMapが読み込めません";
inline constexpr char kMsgColorMapCutShort[] = "ColorMapが途中で終わっています";
inline constexpr char kMsgNoMemClut[] = "CLUT用ﾒﾓﾘが確保できません";

// Strips.
inline constexpr char kMsgTooManyStrips[] = "strip数が多すぎます。このﾌｧｲﾙは変換できません";
inline constexpr char kMsgBadFileStructure[] = "fileの構造に異常があるか、内部でｴﾗｰが発生しました";
inline constexpr char kMsgNoStripBuffer[] = "内部ﾊﾞｯﾌｧが取得できません";

// Writer: image layout.
inline constexpr char kMsgBitsNotSupported[] = "指定されたbit数には対応していません";
inline constexpr char kMsgClutNotRev6[] = "CLUTの構造が TIFF Rev6.0 の規約からはずれています";

// Tag values.
inline constexpr char kMsgTagTypeNotSupported[] = "この形式のTAGはｻﾎﾟｰﾄしてません";
inline constexpr char kMsgBadTagStructure[] = "Tagの構造が誤っています";

// Classification, report and load driver.
inline constexpr char kFmtCompressionNotSupported[] = " %sで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません";
inline constexpr char kMsgTiffFormatNotSupported[] = "この形式のTIFFには対応していません";
inline constexpr char kMsgNoFileOrNotTiff[] = "指定されたﾌｧｲﾙが存在しないか、TIFFﾌｧｲﾙではありません";
inline constexpr char kMsgFileNotFound[] = "指定されたﾌｧｲﾙが存在しません";
// The sides are 32-bit unsigned: one above INT_MAX must not print as a
// negative number, so the numbers are %u where the text is read as %d.
inline constexpr char kFmtTooManyPixels[] = "指定ﾌｧｲﾙの画素数が%uを超えました(画像ｻｲｽﾞ=%u x %u)\n";
inline constexpr char kFmtWriterTagDataType[] = "TAG-ID %03x data type is %4x\n";
// Strict classification and the load driver: what an image has that cannot be
// shown, with the value that decides it.
inline constexpr char kMsgTiledNotSupported[] = "ﾀｲﾙ形式のTIFFには対応していません";
inline constexpr char kFmtBitsNotSupported[] = "この形式のTIFFには対応していません(ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=%u)";
inline constexpr char kFmtSampleFormatNotSupported[] = "この形式のTIFFには対応していません(SampleFormat=%u)";
inline constexpr char kFmtPhotometricNotSupported[] = "この形式のTIFFには対応していません(Photometric=%u)";
inline constexpr char kFmtPredictorNotSupported[] = "この形式のTIFFには対応していません(Predictor=%u)";
inline constexpr char kFmtSamplesNotSupported[] =
    "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=%u ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=%u)";

// The writer's own copies of two texts above (they read the same).
inline constexpr char kMsgWriterNoMemIfdList[] = "IFDﾘｽﾄを格納するﾒﾓﾘが確保出来ません";
inline constexpr char kFmtWriterIdDataType[] = "ID %03x data type is %4x\n";

// CCITT run-length decoding error (both decoders).
inline constexpr char kFmtCcittRunError[] =
    "(%2ld,%2ld) : ID %d Hlen %2d Hcode %3x Decode Runlength %d \n";
