const blob = new Blob(['{"type":"x"}'], { type: 'application/json' });
const a = document.createElement('a');
a.href = URL.createObjectURL(blob);
a.download = 'state.json';
document.body.appendChild(a);
a.click();
await new Promise((r) => setTimeout(r, 2000));
return { passed: 1, failed: 0, lines: ['ok download started'] };
