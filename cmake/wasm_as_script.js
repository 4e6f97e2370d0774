// Writes the wasm module as a script that sets KaruvisWasmBase64: a page
// opened from file:// cannot fetch the .wasm beside it, but can load this.
const fs = require('fs');
const [input, output] = process.argv.slice(2);
const b64 = fs.readFileSync(input).toString('base64');
fs.writeFileSync(output + '.tmp', `self.KaruvisWasmBase64 = "${b64}";\n`);
fs.renameSync(output + '.tmp', output);
