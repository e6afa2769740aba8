// Message boxes asked from a worker thread show as GTK dialogs while that thread waits;
// boxes.test.sh answers them (OK, then OK, then Cancel).
// Runs after selftest-checks.js.
await selftestQuery('selftest_boxes');
let answers = [];
for (let i = 0; i < 600 && answers.length < 3; i++) {
  await new Promise((r) => setTimeout(r, 100));
  answers = await selftestQuery('selftest_box_answers');
}
check('warning returns once closed', answers[0] === 'warning closed', JSON.stringify(answers));
check('OK answers true', answers[1] === true, JSON.stringify(answers));
check('closing with Escape answers false', answers[2] === false, JSON.stringify(answers));
return { passed, failed, lines };
