// Validates one glTF or GLB file with the Khronos glTF validator and prints the issues part of its
// report as JSON on standard output.
// Usage: node validate_gltf.js <folder holding node_modules/gltf-validator> <file>
'use strict';

const fs = require('fs');
const path = require('path');

const [validatorFolder, file] = process.argv.slice(2);
const validator = require(path.resolve(validatorFolder, 'node_modules', 'gltf-validator'));
const folder = path.dirname(file);

validator
    .validateBytes(new Uint8Array(fs.readFileSync(file)), {
        uri: path.basename(file),
        // External buffers are read from the file's own folder.
        externalResourceFunction: (uri) =>
            new Promise((resolve, reject) => {
                fs.readFile(path.join(folder, decodeURIComponent(uri)), (error, data) =>
                    error ? reject(error.toString()) : resolve(new Uint8Array(data)));
            }),
    })
    .then((report) => {
        process.stdout.write(JSON.stringify(report.issues));
    })
    .catch((error) => {
        process.stderr.write(String(error) + '\n');
        process.exit(2);
    });
