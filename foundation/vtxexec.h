// The command channel: every shell command of the camera goes as a request to the system command
// server over a FIFO and is answered over a second one. One request is in flight at a time.
#pragma once

enum vtxSysExecRet {
    EXEC_PARAMS_ERROR = -1,
    EXEC_PIPE_ERROR = -2,
    EXEC_PIPE_ACK_ERROR = -3,
    EXEC_PIPE_SEQ_ERROR = -4,
    EXEC_CMD_ERROR = -5,
    EXEC_CMD_SUC_NO_ACK = -6,
    EXEC_CMD_PKT_ERR = -7,
};

constexpr int VTXEXEC_ROW = 100; // bytes of one output row

// Opens both FIFOs, waiting for the server without limit.
void vtxExecInit();
// Sends `cmd`; with `waitAck` waits for the reply (5 s with `tryHard`, else 1 s) and copies up to
// `ackMax` output lines into the rows of `ack`. Returns the rows filled (or 0), or a vtxSysExecRet.
int vtxExec(const char *cmd, int waitAck, char (*ack)[VTXEXEC_ROW], int ackMax, int tryHard);
// 0 when the server reported success, else -1.
int executeManualCommand(const char *cmd, int tryHard);
// Runs a pipeline that prints one number; returns it, or -1 ("popen error!").
int getFileCount(const char *cmd);
