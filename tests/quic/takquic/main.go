// takquic: a TAK stream client over QUIC for the tests, on a second QUIC and
// TLS 1.3 stack. It dials the server, opens one bidirectional stream, writes
// the files it is given, prints to stdout everything it reads and reports on
// stderr how the connection ended.
package main

import (
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"os"
	"strings"
	"time"

	"github.com/lucas-clemente/quic-go"
)

const ping = `<event version="2.0" uid="takquic-ping" type="t-x-c-t" how="h-g-i-g-o" ` +
	`time="2026-01-01T00:00:00.000Z" start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">` +
	`<point lat="0" lon="0" hae="0" ce="9999999" le="9999999"/><detail/></event>`

func main() {
	addr := flag.String("addr", "127.0.0.1:8090", "server address")
	cert := flag.String("cert", "", "client certificate (PEM)")
	key := flag.String("key", "", "client key (PEM)")
	alpn := flag.String("alpn", "takstream", "ALPN to offer")
	send := flag.String("send", "", "files to write once connected, comma separated")
	hold := flag.Duration("hold", 30*time.Second, "how long to stay connected")
	idle := flag.Duration("idle", 30*time.Second, "idle timeout offered")
	extra := flag.Bool("extra", false, "also try a second stream and a unidirectional one")
	repeat := flag.Int("repeat", 1, "how many times to write the files")
	conns := flag.Int("conns", 1, "more than one: open that many idle connections, each with its stream and a ping")
	flag.Parse()

	tc := &tls.Config{NextProtos: []string{*alpn}, InsecureSkipVerify: true, MinVersion: tls.VersionTLS13}
	if *cert != "" {
		kp, err := tls.LoadX509KeyPair(*cert, *key)
		if err != nil {
			fmt.Fprintln(os.Stderr, "certificate:", err)
			os.Exit(3)
		}
		tc.Certificates = []tls.Certificate{kp}
	}
	qc := &quic.Config{HandshakeIdleTimeout: 5 * time.Second, MaxIdleTimeout: *idle}
	if *conns > 1 {
		held := make([]quic.Connection, 0, *conns)
		for i := 0; i < *conns; i++ {
			c, err := quic.DialAddr(*addr, tc, qc)
			if err != nil {
				fmt.Fprintln(os.Stderr, "dial error:", err)
				os.Exit(2)
			}
			s, err := c.OpenStream()
			if err == nil {
				_, err = s.Write([]byte(ping))
			}
			if err != nil {
				fmt.Fprintln(os.Stderr, "stream error:", err)
				os.Exit(2)
			}
			held = append(held, c)
		}
		fmt.Fprintln(os.Stderr, "connected", len(held))
		time.Sleep(*hold)
		return
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	conn, err := quic.DialAddrContext(ctx, *addr, tc, qc)
	cancel()
	if err != nil {
		fmt.Fprintln(os.Stderr, "dial error:", err)
		os.Exit(2)
	}
	fmt.Fprintln(os.Stderr, "connected", conn.ConnectionState().TLS.NegotiatedProtocol)
	st, err := conn.OpenStream()
	if err != nil {
		fmt.Fprintln(os.Stderr, "stream error:", err)
		os.Exit(2)
	}
	if *extra {
		if _, err := conn.OpenStream(); err != nil {
			fmt.Fprintln(os.Stderr, "second stream refused:", err)
		} else {
			fmt.Fprintln(os.Stderr, "second stream opened")
		}
		if _, err := conn.OpenUniStream(); err != nil {
			fmt.Fprintln(os.Stderr, "unidirectional stream refused:", err)
		} else {
			fmt.Fprintln(os.Stderr, "unidirectional stream opened")
		}
	}
	// The server learns of the stream with its first bytes: a ping, as a
	// TAK client's first words may be.
	if _, err := st.Write([]byte(ping)); err != nil {
		fmt.Fprintln(os.Stderr, "write error:", err)
	}
	if *send != "" {
		var all []byte
		for _, f := range strings.Split(*send, ",") {
			b, err := os.ReadFile(f)
			if err != nil {
				fmt.Fprintln(os.Stderr, "read:", err)
				os.Exit(3)
			}
			all = append(all, b...)
		}
		for i := 0; i < *repeat; i++ {
			if _, err := st.Write(all); err != nil {
				fmt.Fprintln(os.Stderr, "write error:", err)
				break
			}
		}
	}
	done := make(chan error, 1)
	go func() {
		_, err := io.Copy(os.Stdout, st)
		done <- err
	}()
	select {
	case err := <-done:
		fmt.Fprintln(os.Stderr, "closed:", err)
	case <-conn.Context().Done():
		// The connection's end as the peer gave it.
		_, err := conn.AcceptStream(context.Background())
		fmt.Fprintln(os.Stderr, "closed:", err)
	case <-time.After(*hold):
		fmt.Fprintln(os.Stderr, "held")
		conn.CloseWithError(0, "")
	}
}
