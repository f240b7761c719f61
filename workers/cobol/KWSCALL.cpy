      *> KWSCALL: the calling convention of korvelWS service programs.
      *> In the LINKAGE SECTION of a service program, then
      *>     PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
      *> Read the body as KWS-REQUEST(1:KWS-REQUEST-LEN), write the
      *> answer into KWS-RESPONSE(1:n) and set KWS-RESPONSE-LEN to n.
      *> KWS-STATUS comes preset to 200; KWS-RESPONSE-LEN to 0.
      *> The two buffers are exactly as large as declared here: never
      *> declare them larger.
       01  KWS-CALL.
      *>   1: this layout
           05  KWS-VERSION          BINARY-LONG.
      *>   out: the HTTP status of the answer (100 to 599)
           05  KWS-STATUS           BINARY-LONG.
      *>   in: bytes of the body in KWS-REQUEST (0 for none)
           05  KWS-REQUEST-LEN      BINARY-LONG.
      *>   in: the most bytes the answer may have
           05  KWS-RESPONSE-CAP     BINARY-LONG.
      *>   out: bytes of the answer in KWS-RESPONSE
           05  KWS-RESPONSE-LEN     BINARY-LONG.
       01  KWS-REQUEST              PIC X(8388608).
       01  KWS-RESPONSE             PIC X(8388608).
