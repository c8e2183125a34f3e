// Writes the ESC/POS tickets in this folder with two encoder libraries from
// the npm registry, as panels that use them would. Run once, by hand; CI only
// reads the .bin files and the .txt files beside them (what --text must say):
//
//   mkdir /tmp/enc && cd /tmp/enc && npm install receiptline@4.0.4 node-thermal-printer@4.6.1
//   NODE_PATH=/tmp/enc/node_modules node make-fixtures.js
'use strict';
const fs = require('fs');
const path = require('path');
const { PNG } = require('pngjs');
const { printer: ThermalPrinter, types, CharacterSet } = require('node-thermal-printer');
const receiptline = require('receiptline');

const out = (name, bytes) => fs.writeFileSync(path.join(__dirname, name), bytes);

// node-thermal-printer picks a code page by itself for each letter that the
// active one lacks: "€" makes it send ESC t 13 (PC857) in the middle of a line.
async function thermal() {
    const p = new ThermalPrinter({ type: types.EPSON, width: 48, characterSet: CharacterSet.PC437_USA });
    p.alignCenter();
    p.setTextDoubleHeight();
    p.println('PARRILLA DON ÑATO');
    p.setTextNormal();
    p.alignLeft();
    p.println('Total: 12,50 € - ÁÉÍÓÚ');
    p.println('Mozo: Íñigo, mesa 7');
    p.bold(true);
    p.println('¿Café? ¡Sí!');
    p.bold(false);
    p.drawLine();
    p.tableCustom([
        { text: '2 x Empanada', align: 'LEFT', width: 0.5 },
        { text: '$ 1.800,00', align: 'RIGHT', width: 0.5 },
    ]);
    p.alignCenter();
    p.code128('VELMORA-0042', { hriPos: 2 });
    p.printQR('https://velmora.example/t/0042');
    p.pdf417('Ticket 0042');
    // A small logo: a black frame with a cross, 64 x 32 dots.
    const logo = new PNG({ width: 64, height: 32 });
    for (let y = 0; y < 32; y++) {
        for (let x = 0; x < 64; x++) {
            const ink = x < 2 || x > 61 || y < 2 || y > 29 || Math.abs(x / 2 - y) < 1 || Math.abs((63 - x) / 2 - y) < 1;
            const i = (y * 64 + x) * 4;
            logo.data[i] = logo.data[i + 1] = logo.data[i + 2] = ink ? 0 : 255;
            logo.data[i + 3] = 255;
        }
    }
    await p.printImageBuffer(PNG.sync.write(logo));
    p.println('Gracias');
    p.openCashDrawer();
    p.cut();
    out('node-thermal-printer.bin', p.getBuffer());
}

// receiptline draws ruled lines with the Katakana page and chooses pages per
// letter in its "multilingual" encoding; it positions columns with ESC $.
function receipt() {
    const doc = [
        '^^^PARRILLA DON ÑATO',
        'Mesa 7 | Mozo: Íñigo',
        '---',
        '|2 x Empanada | $ 1.800,00|',
        '|1 x Ñoquis con salsa | $ 4.250,50|',
        '|1 x Café | € 2,50|',
        '---',
        '^TOTAL | ^$ 6.053,00',
        '{border:line; width:20,*}',
        '|Pago | Efectivo|',
        '{border:space; width:auto}',
        '{code:VELMORA-0042; option:code128,2,72,hri}',
        '{code:7790001000012; option:ean,2,72,hri}',
        '{code:https://velmora.example/t/0042; option:qrcode,4,m}',
        '¿Todo bien? ¡Volvé pronto!',
    ].join('\n');
    const bytes = receiptline.transform(doc, { cpl: 48, encoding: 'multilingual', command: 'escpos', cutting: true });
    out('receiptline.bin', Buffer.from(bytes, 'binary'));
}

thermal().then(receipt);
