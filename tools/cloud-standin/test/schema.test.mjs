// Every operation the host sends must validate against the stand-in's schema, with the
// variables the host builds; a drift on either side fails here first.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { getOperationAST, getVariableValues, parse, validate } from 'graphql';
import { cloudSchema } from '../cloud.mjs';
import { OPERATIONS, PROBE } from './operations.mjs';

const schema = cloudSchema();

function problems(query, variables) {
  const document = parse(query);
  const invalid = validate(schema, document);
  if (invalid.length) return invalid.map((e) => e.message);
  const op = getOperationAST(document);
  const coerced = getVariableValues(schema, op.variableDefinitions ?? [], variables ?? {});
  return (coerced.errors ?? []).map((e) => e.message);
}

for (const [name, { query, variables, length }] of Object.entries(OPERATIONS)) {
  test(`${name} validates as the host sends it`, () => {
    assert.equal(query[0], '\n', 'the host starts every operation with a line feed');
    assert.ok(!query.endsWith('\n'));
    if (length !== undefined) assert.equal(query.length, length);
    assert.equal(getOperationAST(parse(query))?.name?.value, name);
    assert.deepEqual(problems(query, variables), []);
  });
}

test('the reachability probe validates without variables', () => {
  assert.deepEqual(problems(PROBE.query, undefined), []);
});

// The schema must not be so loose that it accepts what the host must never send.
const drifts = [
  ['a renamed input type', OPERATIONS.LoginUser.query.replace('LoginUserInput', 'LoginInput'), OPERATIONS.LoginUser.variables],
  ['an unknown member selected', OPERATIONS.GetExams.query.replace('questionIds', 'questionIdz'), OPERATIONS.GetExams.variables],
  ['a sub-selection on a JSON value', OPERATIONS.DownloadOfflineExam.query.replace('assets', 'assets { examTemplates }'), OPERATIONS.DownloadOfflineExam.variables],
  ['a variable of the wrong type', OPERATIONS.GetClassGroups.query, { spaceId: ['sp-greenfield'] }],
  ['a question count that is not whole', OPERATIONS.GetOfflineExamFromQuestionBank.query, { questionCount: 20.5, subjectId: 'subj-math' }],
  ['a question count sent as text', OPERATIONS.GetOfflineExamFromQuestionBank.query, { questionCount: '20', subjectId: 'subj-math' }],
  ['a missing input member', OPERATIONS.GetExams.query, { input: { spaceId: 'sp-greenfield', isOffline: true, pageSize: 100 } }],
  [
    'a stored session status in place of the upload word',
    OPERATIONS.SyncOfflineSessions.query,
    (() => {
      const v = structuredClone(OPERATIONS.SyncOfflineSessions.variables);
      v.input.examSessions[0].status = 'submitted';
      return v;
    })(),
  ],
  [
    'an unknown member in a session',
    OPERATIONS.SyncOfflineSessions.query,
    (() => {
      const v = structuredClone(OPERATIONS.SyncOfflineSessions.variables);
      v.input.examSessions[0].syncState = 'queued';
      return v;
    })(),
  ],
];

for (const [what, query, variables] of drifts) {
  test(`refuses ${what}`, () => {
    assert.notDeepEqual(problems(query, variables), []);
  });
}
