// The stand-in over HTTP: what the host's operations get back, the envelope and refusals,
// the pictures, the request log, and every control.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { OPERATIONS as OPS, PROBE } from './operations.mjs';
import { startStandin } from './standin.mjs';

const TYPES = ['objective', 'theory', 'subjective', 'puzzle', 'pin_on_image', 'slider', 'categorize', 'match', 'true_or_false', 'poll'];
const ADMIN = { identifier: 'admin@school.test', password: 'correct horse' };
const PENDING = { identifier: 'new.teacher@school.test', password: 'battery staple' };

let s;
before(async () => {
  s = await startStandin();
});
after(() => s.stop());
beforeEach(() => s.control('POST', '/__control/reset'));

async function login(who = ADMIN) {
  const r = await s.gql(OPS.LoginUser, null, { input: who });
  assert.equal(r.status, 200);
  return r.json.data.loginUser.token;
}

const withInput = (op, patch) => ({ input: { ...op.variables.input, ...patch } });

describe('sign-in and authorisation', () => {
  const cases = [
    ['the verified account', ADMIN, true],
    ['the unverified account', PENDING, false],
    ['a user name with blanks around it', { identifier: '  amara.okoye ', password: 'correct horse' }, true],
  ];
  for (const [what, who, verified] of cases) {
    test(`signs in ${what}`, async () => {
      const r = await s.gql(OPS.LoginUser, null, { input: who });
      assert.equal(typeof r.json.data.loginUser.token, 'string');
      assert.equal(r.json.data.loginUser.isVerified, verified);
    });
  }

  for (const who of [{ ...ADMIN, password: 'correct horse ' }, { ...ADMIN, identifier: 'nobody@school.test' }]) {
    test(`refuses ${JSON.stringify(who)}`, async () => {
      const r = await s.gql(OPS.LoginUser, null, { input: who });
      assert.equal(r.status, 200);
      assert.equal(r.json.data, null);
      assert.equal(r.json.errors[0].message, 'Invalid credentials');
    });
  }

  test('every other operation needs a token the stand-in issued', async () => {
    for (const [name, op] of Object.entries(OPS)) {
      if (name === 'LoginUser') continue;
      for (const token of [null, 'made-up']) {
        const r = await s.gql(op, token);
        assert.equal(r.status, 200, name);
        assert.equal(r.json.errors?.[0]?.message, 'Unauthorized', `${name} with ${token}`);
      }
    }
  });

  test('the probe needs no token and no variables member', async () => {
    const r = await s.post(PROBE);
    assert.deepEqual([r.status, r.json], [200, { data: { __typename: 'Query' } }]);
  });

  test('the unverified account has no space', async () => {
    const token = await login(PENDING);
    assert.deepEqual((await s.gql(OPS.GetUserSpaces, token)).json.data.getUserSpaces, []);
    assert.equal((await s.gql(OPS.GetDefaultSpace, token)).json.data.getUser.defaultSpace, null);
    assert.equal((await s.gql(OPS.GetExamGroups, token)).json.errors[0].message, 'Space not found');
  });
});

describe('the hall as the host reads it', () => {
  test('spaces: one complete, one without the optional members', async () => {
    const token = await login();
    const spaces = (await s.gql(OPS.GetUserSpaces, token)).json.data.getUserSpaces;
    assert.deepEqual(spaces[0], {
      id: 'sp-greenfield', name: 'Greenfield Academy', alias: 'greenfield', logo: `${s.base}/media/greenfield-logo.png`,
      currentSpaceSessionId: 'ses-2025-2026', currentSpaceTermId: 'term-2',
    });
    assert.deepEqual(spaces[1], {
      id: 'sp-hillcrest', name: 'Hillcrest Community School', alias: null, logo: null, currentSpaceSessionId: null, currentSpaceTermId: null,
    });
    assert.equal((await s.gql(OPS.GetDefaultSpace, token)).json.data.getUser.defaultSpace, 'sp-greenfield');
  });

  test('class groups list their classes, and every exam class is among them', async () => {
    const token = await login();
    const groups = (await s.gql(OPS.GetClassGroups, token)).json.data.getClassGroups;
    const known = new Map(groups.flatMap((g) => g.classes.map((c) => [c.id, g.name])));
    assert.ok(groups.length >= 2 && groups.every((g) => g.name && g.classes.length));
    const exams = (await s.gql(OPS.GetExams, token)).json.data.getExams.data;
    for (const e of exams) for (const c of e.classes) assert.equal(known.get(c.id), c.classGroup.name);
  });

  test('groups count their online exams too; the exam list holds offline ones only', async () => {
    const token = await login();
    const groups = (await s.gql(OPS.GetExamGroups, token)).json.data.getExamGroups.data;
    const second = groups.find((g) => g.id === 'eg-second-term');
    assert.ok(groups.some((g) => !g.groupEnabled) && groups.some((g) => g.description === null));
    const exams = (await s.gql(OPS.GetExams, token)).json.data.getExams.data;
    assert.ok(second.examIds.includes('ex-civic-jss2'));
    assert.deepEqual(exams.map((e) => e.id), second.examIds.filter((id) => id !== 'ex-civic-jss2'));
    for (const e of exams) {
      assert.ok(e.isOffline && e.subject.name && e.startDate < e.endDate && Number.isInteger(e.duration));
      assert.equal(e.questionIds.length, e.questionCount);
    }
  });

  test('group filters: session and term narrow the list, an empty one does not', async () => {
    const token = await login();
    const ids = async (patch) =>
      (await s.gql(OPS.GetExamGroups, token, withInput(OPS.GetExamGroups, patch))).json.data.getExamGroups.data.map((g) => g.id);
    assert.deepEqual(await ids({ termId: 'term-1', sessionId: 'ses-2025-2026' }), ['eg-first-term']);
    assert.deepEqual(await ids({ sessionId: '' }), await ids({}));
    assert.deepEqual(await ids({ pageSize: 1 }), ['eg-second-term']);
  });

  test('the every-type exam downloads with sections, options, templates and its students', async () => {
    const token = await login();
    const r = await s.gql(OPS.DownloadOfflineExam, token);
    const { exam, eligibleStudents } = r.json.data.downloadOfflineExam;
    assert.deepEqual([...new Set(exam.questions.map((q) => q.type))].sort(), [...TYPES].sort());
    assert.deepEqual(exam.assets, { examTemplates: ['modern', 'classic'] });
    assert.equal(exam.questionCount, exam.questions.length);
    for (const q of exam.questions) {
      assert.ok(Array.isArray(q.options), q.id);
      for (const o of q.options) {
        assert.equal(typeof o.label, 'string');
        assert.ok(o.correct === undefined || typeof o.correct === 'boolean');
      }
      assert.ok(q.questionSection?.id);
    }
    const images = exam.questions.flatMap((q) => [q.questionImage, ...q.options.map((o) => o.image)]).filter(Boolean);
    assert.ok(images.some((u) => u.endsWith('.svg')) && images.every((u) => u.startsWith(`${s.base}/media/`)));
    const classIds = exam.classes.map((c) => c.id);
    assert.ok(eligibleStudents.length > 5);
    for (const st of eligibleStudents) {
      assert.ok(st.username && st.firstName && st.lastName && classIds.includes(st.classId));
    }
  });

  test('the PIN exam carries its PIN; an exam of another group is not found', async () => {
    const token = await login();
    const pin = await s.gql(OPS.DownloadOfflineExam, token, { input: { examGroupId: 'eg-second-term', id: 'ex-eng-jss1', spaceId: 'sp-greenfield' } });
    assert.deepEqual([pin.json.data.downloadOfflineExam.exam.pin, pin.json.data.downloadOfflineExam.exam.hasPin], ['4821', true]);
    const wrong = await s.gql(OPS.DownloadOfflineExam, token, { input: { examGroupId: 'eg-mock', id: 'ex-eng-jss1', spaceId: 'sp-greenfield' } });
    assert.equal(wrong.json.errors[0].message, 'Exam not found');
  });

  test('students show both picture members across the roster', async () => {
    const token = await login();
    const all = [];
    for (const id of ['ex-math-jss1', 'ex-bsci-jss2', 'ex-all-types']) {
      const group = id === 'ex-all-types' ? 'eg-mock' : 'eg-second-term';
      const r = await s.gql(OPS.DownloadOfflineExam, token, { input: { examGroupId: group, id, spaceId: 'sp-greenfield' } });
      all.push(...r.json.data.downloadOfflineExam.eligibleStudents);
    }
    assert.ok(all.some((st) => st.profileImageUrl) && all.some((st) => st.email === null));
  });
});

describe('question bank', () => {
  test('draws the asked number, ids differ from bank ids, and the next draw differs', async () => {
    const token = await login();
    const first = (await s.gql(OPS.GetOfflineExamFromQuestionBank, token)).json.data.getOfflineExamFromQuestionBank;
    const second = (await s.gql(OPS.GetOfflineExamFromQuestionBank, token)).json.data.getOfflineExamFromQuestionBank;
    assert.equal(first.exam.questions.length, 20);
    assert.equal(first.exam.questionCount, 20);
    for (const key of ['startDate', 'endDate', 'subjectId', 'examGroupId', 'classGroupId']) assert.equal(typeof first.exam[key], 'string');
    assert.ok(first.exam.questions.every((q) => q.id !== q.questionId));
    assert.notEqual(first.exam.id, second.exam.id);
    assert.notDeepEqual(first.exam.questions.map((q) => q.questionId), second.exam.questions.map((q) => q.questionId));
    assert.ok(first.students.length > 0 && first.students.every((st) => st.isPublic === false));
  });

  const refusals = [
    [{ questionCount: 500, subjectId: 'subj-math' }, /holds 30 questions/],
    [{ questionCount: 0, subjectId: 'subj-math' }, /at least 1/],
    [{ questionCount: 5, subjectId: 'subj-none' }, /No question bank/],
  ];
  for (const [variables, message] of refusals) {
    test(`answers an error for ${JSON.stringify(variables)}`, async () => {
      const r = await s.gql(OPS.GetOfflineExamFromQuestionBank, await login(), variables);
      assert.equal(r.status, 200);
      assert.match(r.json.errors[0].message, message);
    });
  }
});

describe('result upload', () => {
  const sent = OPS.SyncOfflineSessions.variables.input.examSessions.length;
  const cases = [
    [null, { success: true, syncedSessions: sent }, sent],
    [{ mode: 'refuse' }, { success: false, syncedSessions: 0 }, 0],
    [{ mode: 'partial' }, { success: true, syncedSessions: sent - 1 }, sent - 1],
    [{ mode: 'partial', accept: 0 }, { success: true, syncedSessions: 0 }, 0],
  ];
  for (const [mode, reply, stored] of cases) {
    test(`mode ${JSON.stringify(mode)} answers ${JSON.stringify(reply)}`, async () => {
      if (mode) await s.control('POST', '/__control/sync', { examId: 'ex-math-jss1', ...mode });
      const r = await s.gql(OPS.SyncOfflineSessions, await login());
      assert.deepEqual(r.json.data.syncOfflineSessions, reply);
      const synced = await s.control('GET', '/__control/synced');
      assert.equal(synced['ex-math-jss1']?.sessions.length ?? 0, stored);
      if (stored) assert.deepEqual(synced['ex-math-jss1'].publicStudents.map((p) => p.id), ['walkin-1']);
    });
  }

  test('a session of another exam is an error', async () => {
    const v = structuredClone(OPS.SyncOfflineSessions.variables);
    v.input.examSessions[1].examId = 'ex-eng-jss1';
    const r = await s.gql(OPS.SyncOfflineSessions, await login(), v);
    assert.match(r.json.errors[0].message, /belongs to exam ex-eng-jss1/);
  });
});

describe('envelope, refusals and other paths', () => {
  const refused = [
    ['a query that does not parse', { query: '{ getUser {' }],
    ['a member the schema lacks', { query: '{ getUser { nickname } }' }],
    ['variables that do not fit', { query: OPS.GetClassGroups.query, variables: { spaceId: 5.5 } }],
    ['a body without a query', { variables: {} }],
    ['a body that is not JSON', 'query=GetUser'],
  ];
  test('the schema\'s refusals answer 400 and are counted', async () => {
    for (const [what, body] of refused) {
      const r = await s.post(body);
      assert.equal(r.status, 400, what);
      assert.equal(typeof r.json.errors[0].message, 'string', what);
    }
    const wrongType = await fetch(s.endpoint, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: JSON.stringify(PROBE) });
    assert.equal(wrongType.status, 400);
    const { count, messages } = await s.control('GET', '/__control/refused');
    assert.equal(count, refused.length + 1);
    assert.equal(messages.length, count);
  });

  test('other paths answer 404 and GET on the endpoint 405', async () => {
    assert.equal((await fetch(`${s.base}/graphql`, { method: 'POST' })).status, 404);
    assert.equal((await fetch(`${s.base}/media/missing.png`)).status, 404);
    assert.equal((await fetch(s.endpoint)).status, 405);
  });

  const pictures = [
    ['greenfield-logo.png', 'image/png'],
    ['chart', 'image/png'],
    ['diagram.svg', 'image/svg+xml'],
  ];
  for (const [name, type] of pictures) {
    test(`serves /media/${name} as ${type}`, async () => {
      const r = await fetch(`${s.base}/media/${name}`);
      const bytes = Buffer.from(await r.arrayBuffer());
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('content-type'), type);
      if (type === 'image/png') assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
      else assert.match(bytes.toString(), /^<svg /);
    });
  }

  test('serves generated pictures of a given size under /media/big-N.png', async () => {
    const get = async (q) => {
      const r = await fetch(`${s.base}/media/${q}`);
      return [r.status, r.headers.get('content-type'), Buffer.from(await r.arrayBuffer())];
    };
    const [status, type, a] = await get('big-1.png?kb=200');
    assert.equal(status, 200);
    assert.equal(type, 'image/png');
    assert.deepEqual([...a.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.ok(Math.abs(a.length - 200 * 1024) < 4 * 1024, `${a.length} bytes`);
    const [, , b] = await get('big-2.png');
    assert.ok(Math.abs(b.length - 200 * 1024) < 4 * 1024 && !a.equals(b));
    assert.ok((await get('big-3.png?kb=10'))[2].length < 12 * 1024);
    assert.equal((await get('big-1.png?kb=0'))[0], 400);
    assert.equal((await get('big-x.png'))[0], 404);
  });

  test('a picture URL can answer any status', async () => {
    assert.equal((await fetch(`${s.base}/media/status/503`)).status, 503);
  });

  test('a picture URL can move, or move only to itself', async () => {
    const moved = await fetch(`${s.base}/media/redirect/cell.png`, { redirect: 'manual' });
    assert.equal(moved.status, 302);
    assert.equal(moved.headers.get('location'), '/media/cell.png');
    const followed = await fetch(`${s.base}/media/redirect/cell.png`);
    assert.equal(followed.headers.get('content-type'), 'image/png');
    const loop = await fetch(`${s.base}/media/loop`, { redirect: 'manual' });
    assert.equal(loop.status, 302);
    assert.equal(loop.headers.get('location'), '/media/loop');
  });

  test('records method, path, lower-cased headers, raw body and the operation name', async () => {
    const body = JSON.stringify({ query: OPS.GetDefaultSpace.query, variables: {} });
    await fetch(s.endpoint, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Client-App': 'quorvex-v2' }, body });
    await s.post(PROBE);
    await fetch(`${s.base}/media/cell.png`);
    const log = await s.control('GET', '/__control/requests');
    assert.deepEqual(log.map((r) => [r.method, r.path, r.operationName]), [
      ['POST', '/graphql/query', 'GetDefaultSpace'],
      ['POST', '/graphql/query', null],
      ['GET', '/media/cell.png', null],
    ]);
    assert.equal(log[0].body, body);
    assert.equal(log[0].headers['x-client-app'], 'quorvex-v2');
    assert.equal(log[0].headers.authorization, undefined);
  });
});

describe('faults', () => {
  // What the next GetExams looks like under each kind, as [status, envelope or text test].
  const kinds = [
    [{ kind: 'graphql-error', message: 'boom' }, (r) => r.status === 200 && r.json.data === null && r.json.errors[0].message === 'boom'],
    [{ kind: 'status-500-error', message: 'Unauthorized' }, (r) => r.status === 500 && r.json.errors[0].message === 'Unauthorized' && !('data' in r.json)],
    [{ kind: 'empty-data' }, (r) => r.status === 200 && r.json.data === null && !r.json.errors],
    [{ kind: 'html-502' }, (r) => r.status === 502 && r.json === null && /<html>/.test(r.text)],
    [{ kind: 'slow', delayMs: 50 }, (r) => r.status === 200 && Array.isArray(r.json.data.getExams.data)],
    [{ kind: 'reply', status: 401, body: '{"data":{},"data":{}}' }, (r) => r.status === 401 && r.text === '{"data":{},"data":{}}'],
    [{ kind: 'reply', body: { data: 5 } }, (r) => r.status === 200 && r.json.data === 5],
  ];
  for (const [fault, check] of kinds) {
    test(`${JSON.stringify(fault)} answers once, then the operation is served again`, async () => {
      const token = await login();
      await s.control('POST', '/__control/fault', { operation: 'GetExams', ...fault });
      assert.ok(check(await s.gql(OPS.GetExams, token)));
      const again = await s.gql(OPS.GetExams, token);
      assert.equal(again.status, 200);
      assert.ok(again.json.data.getExams.data.length > 0);
    });
  }

  test('held waits for the release, then is served as usual', async () => {
    const token = await login();
    await s.control('POST', '/__control/fault', { operation: 'GetExams', kind: 'held' });
    let answered = false;
    const pending = s.gql(OPS.GetExams, token).then((r) => {
      answered = true;
      return r;
    });
    // Once the request is logged it is held: an unrelated request still goes through meanwhile.
    const deadline = Date.now() + 20000;
    while (!(await s.control('GET', '/__control/requests')).some((r) => r.operationName === 'GetExams'))
      assert.ok(Date.now() < deadline, 'the request never came');
    assert.equal((await s.post(PROBE)).status, 200);
    assert.equal(answered, false);
    assert.deepEqual(await s.control('POST', '/__control/release'), { released: 1 });
    const r = await pending;
    assert.equal(r.status, 200);
    assert.ok(r.json.data.getExams.data.length > 0);
    assert.deepEqual(await s.control('POST', '/__control/release'), { released: 0 });
  });

  test('drop closes the connection without an answer', async () => {
    await s.control('POST', '/__control/fault', { operation: '*', kind: 'drop' });
    await assert.rejects(s.post(PROBE));
    assert.equal((await s.post(PROBE)).status, 200);
  });

  test('after and times pick which matching operations fail; others pass untouched', async () => {
    const token = await login();
    await s.control('POST', '/__control/fault', { operation: 'GetExams', kind: 'graphql-error', after: 1, times: 2 });
    const outcome = [];
    for (const op of [OPS.GetExams, OPS.GetUserSpaces, OPS.GetExams, OPS.GetExams, OPS.GetExams]) {
      outcome.push((await s.gql(op, token)).json.errors ? 'error' : 'ok');
    }
    assert.deepEqual(outcome, ['ok', 'ok', 'error', 'error', 'ok']);
  });

  const bad = [{ operation: 'GetExams', kind: 'teapot' }, { kind: 'drop' }, { operation: '*', kind: 'slow', delayMs: -1 }, { operation: '*', kind: 'reply' }];
  for (const asked of bad) {
    test(`refuses to arm ${JSON.stringify(asked)}`, async () => {
      await assert.rejects(s.control('POST', '/__control/fault', asked), /400/);
    });
  }
});

describe('exam changes and reset', () => {
  const examIds = async (token) => {
    const exams = (await s.gql(OPS.GetExams, token)).json.data.getExams.data;
    return exams.find((e) => e.id === 'ex-math-jss1');
  };

  test('bumping questions changes the id list and moves questionsUpdatedAt on', async () => {
    const token = await login();
    const before = await examIds(token);
    const changed = await s.control('POST', '/__control/exam', { id: 'ex-math-jss1', bumpQuestions: true });
    const after = await examIds(token);
    assert.deepEqual(after.questionIds, changed.questionIds);
    assert.equal(after.questionIds.length, before.questionIds.length + 1);
    assert.ok(after.questionsUpdatedAt > before.questionsUpdatedAt);
  });

  test('questions and fields can be replaced, and the download shows them', async () => {
    const token = await login();
    const questions = [{ id: 'n1', question: 'New?', type: 'true_or_false', options: [{ label: 'True', correct: true }] }];
    await s.control('POST', '/__control/exam', { id: 'ex-math-jss1', questions, fields: { maxWarningCount: 0, startDate: null } });
    const r = await s.gql(OPS.DownloadOfflineExam, token, { input: { examGroupId: 'eg-second-term', id: 'ex-math-jss1', spaceId: 'sp-greenfield' } });
    const { exam } = r.json.data.downloadOfflineExam;
    assert.deepEqual(exam.questions.map((q) => q.id), ['n1']);
    assert.deepEqual([exam.maxWarningCount, exam.startDate, exam.questionCount], [0, null, 1]);
  });

  test('reset restores the hall, forgets tokens, requests, refusals, faults and uploads', async () => {
    const token = await login();
    const original = await examIds(token);
    await s.control('POST', '/__control/exam', { id: 'ex-math-jss1', bumpQuestions: true });
    await s.control('POST', '/__control/fault', { operation: '*', kind: 'graphql-error' , after: 5 });
    await s.control('POST', '/__control/sync', { examId: 'ex-math-jss1', mode: 'refuse' });
    await s.post({ query: '{' });
    await s.gql(OPS.SyncOfflineSessions, token);

    await s.control('POST', '/__control/reset');
    assert.deepEqual(await s.control('GET', '/__control/requests'), []);
    assert.equal((await s.control('GET', '/__control/refused')).count, 0);
    assert.equal((await s.gql(OPS.GetExams, token)).json.errors[0].message, 'Unauthorized');
    const fresh = await login();
    for (let i = 0; i < 6; i += 1) assert.equal((await s.post(PROBE)).status, 200);
    assert.deepEqual((await examIds(fresh)).questionIds, original.questionIds);
    assert.deepEqual((await s.gql(OPS.SyncOfflineSessions, fresh)).json.data.syncOfflineSessions.success, true);
  });

  test('controls refuse an unknown exam and an unknown route', async () => {
    await assert.rejects(s.control('POST', '/__control/exam', { id: 'nope', bumpQuestions: true }), /400/);
    await assert.rejects(s.control('GET', '/__control/nothing'), /404/);
  });
});

test('a data file replaces the built-in hall, with ${MEDIA} pointing at the stand-in', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-'));
  const file = path.join(dir, 'hall.json');
  const hall = {
    accounts: [{ id: 'u', email: 'a@b.test', username: 'a', password: 'p', firstName: 'A', lastName: 'B', isVerified: true, spaceIds: ['sp'], defaultSpace: 'sp' }],
    spaces: [{ id: 'sp', name: 'Tiny', logo: '${MEDIA}/greenfield-logo.png' }],
    classGroups: [], subjects: [], examGroups: [], exams: [], students: [], questionBanks: [],
  };
  fs.writeFileSync(file, JSON.stringify(hall));
  const other = await startStandin(['--data', file]);
  try {
    const r = await other.gql(OPS.LoginUser, null, { input: { identifier: 'a', password: 'p' } });
    const spaces = await other.gql(OPS.GetUserSpaces, r.json.data.loginUser.token);
    assert.deepEqual(spaces.json.data.getUserSpaces.map((x) => [x.id, x.logo]), [['sp', `${other.base}/media/greenfield-logo.png`]]);
  } finally {
    await other.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('closing its standard input stops the stand-in', { timeout: 20_000 }, async () => {
  const other = await startStandin();
  await other.stop();
  assert.notEqual(other.child.exitCode, null);
});
