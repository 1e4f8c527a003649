// The operations the host sends to the cloud, character for character as the host sends
// them, each with variables of the form the host builds. A change on either side that
// the schema does not accept fails test/schema.test.mjs.

const lines = (...l) => `\n${l.join('\n')}`;

export const OPERATIONS = {
  LoginUser: {
    query: '\nmutation LoginUser($input: LoginUserInput!) {\n  loginUser(input: $input) { token isVerified }\n}',
    variables: { input: { identifier: 'admin@school.test', password: 'correct horse' } },
  },
  GetUserSpaces: {
    query: '\nquery GetUserSpaces {\n  getUserSpaces {\n    id name alias logo currentSpaceSessionId currentSpaceTermId\n  }\n}',
    variables: {},
  },
  GetDefaultSpace: {
    query: '\nquery GetDefaultSpace {\n  getUser { defaultSpace }\n}',
    variables: {},
  },
  GetClassGroups: {
    query: '\nquery GetClassGroups($spaceId: ID!) {\n  getClassGroups(spaceId: $spaceId) {\n    name\n    classes { id name }\n  }\n}',
    variables: { spaceId: 'sp-greenfield' },
  },
  GetExamGroups: {
    length: 146,
    query: lines(
      'query GetExamGroups($input: ExamGroupFilterInput!) {',
      '  getExamGroups(input: $input) {',
      '    data { id name groupEnabled description examIds }',
      '  }',
      '}',
    ),
    variables: { input: { classGroupId: [], pageSize: 100, spaceId: 'sp-greenfield' } },
  },
  GetExams: {
    length: 294,
    query: lines(
      'query GetExams($input: GetExamsInput!) {',
      '  getExams(input: $input) {',
      '    data {',
      '      id name duration questionCount totalMark isOffline enabled',
      '      subject { id name }',
      '      startDate endDate',
      '      classes { id classGroup { id name } }',
      '      questionsUpdatedAt',
      '      questionIds',
      '    }',
      '  }',
      '}',
    ),
    variables: { input: { examGroupId: 'eg-second-term', isOffline: true, pageSize: 100, spaceId: 'sp-greenfield' } },
  },
  DownloadOfflineExam: {
    query:
      '\nquery DownloadOfflineExam($input: GetExamInput!) {\n  downloadOfflineExam(input: $input) {\n' +
      '    exam { id name startDate endDate duration totalMark totalTheoryMark pin hasPin\n' +
      '           instruction enabled isOffline showScoreOnSubmission showCorrections\n' +
      '           scoreNotification strictMode maxWarningCount showCalculator\n' +
      '           shuffleCBTQuestions subjectId examGroupId questionCount\n' +
      '           assets questionsUpdatedAt\n' +
      '           subject { id name }\n' +
      '           classes { id classGroup { id name } }\n' +
      '           questions { id question questionImage type mark options\n' +
      '                       questionSection { id name instruction } } }\n' +
      '    eligibleStudents { id email username firstName lastName classId profileImageUrl }\n  }\n}',
    variables: { input: { examGroupId: 'eg-mock', id: 'ex-all-types', spaceId: 'sp-greenfield' } },
  },
  GetOfflineExamFromQuestionBank: {
    query:
      '\nquery GetOfflineExamFromQuestionBank($subjectId: String!, $questionCount: Int!) {\n' +
      '  getOfflineExamFromQuestionBank(subjectId: $subjectId, questionCount: $questionCount) {\n' +
      '    exam { id name startDate endDate duration totalMark totalTheoryMark pin hasPin\n' +
      '           instruction enabled isOffline showScoreOnSubmission showCorrections\n' +
      '           scoreNotification strictMode maxWarningCount showCalculator shuffleCBTQuestions\n' +
      '           subjectId examGroupId classGroupId questionCount\n' +
      '           assets\n' +
      '           subject { id name }\n' +
      '           questions { id questionId question questionImage type options mark } }\n' +
      '    students { id email username firstName lastName classId isPublic }\n  }\n}',
    variables: { questionCount: 20, subjectId: 'subj-math' },
  },
  SyncOfflineSessions: {
    length: 142,
    query:
      '\nmutation SyncOfflineSessions($input: SyncOfflineSessionsInput!) {\n  syncOfflineSessions(input: $input) {\n    success\n    syncedSessions\n  }\n}',
    variables: {
      input: {
        examGroupId: 'eg-second-term',
        examId: 'ex-math-jss1',
        examSessions: [
          {
            answers: [
              { answer: '1', isCorrect: true, questionId: 'q-mj1-01', score: 2 },
              { answer: 'Each pupil gets 12.', questionId: 'q-mj1-11', resources: [{ kind: 'note' }] },
            ],
            createdAt: '2026-01-12T08:59:00+00:00',
            examId: 'ex-math-jss1',
            expectedEndTime: '2026-01-12T10:00:00+00:00',
            id: 'sess-1',
            lastSavedAt: '2026-01-12T09:40:00+00:00',
            status: 'completed',
            studentId: 'stu-001',
            timeLeft: 1200.5,
            timeStarted: '2026-01-12T09:00:00+00:00',
            totalScore: 2,
            updatedAt: '2026-01-12T09:40:00+00:00',
            warningCount: 0,
          },
          {
            answers: [],
            createdAt: '2026-01-12T08:59:30+00:00',
            examId: 'ex-math-jss1',
            expectedEndTime: '2026-01-12T09:41:00+00:00',
            id: 'sess-2',
            lastSavedAt: '2026-01-12T09:41:00+00:00',
            status: 'completed',
            studentId: 'walkin-1',
            timeLeft: null,
            timeStarted: '2026-01-12T09:01:00+00:00',
            totalScore: null,
            updatedAt: '2026-01-12T09:41:00+00:00',
            warningCount: 2,
          },
        ],
        publicStudents: [{ firstName: 'Walk', id: 'walkin-1', lastName: 'In', username: 'walk.in' }],
        spaceId: 'sp-greenfield',
      },
    },
  },
};

// The reachability probe: no variables member at all.
export const PROBE = { query: '{ __typename }' };
